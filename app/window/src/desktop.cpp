#include "vornix/window/desktop.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_drop.hpp"
#include "gobject_ptr.hpp"
#include "graphics.hpp"
#include "main_loop.hpp"
#include "page_protocol.hpp"
#include "system_font.hpp"
#include "tray.hpp"
#include "vornix/assets/app_context.hpp"
#include "vornix/assets/local_files.hpp"
#include "vornix/assets/mime.hpp"
#include "vornix/assets/serve.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/bridge/media_route.hpp"
#include "vornix/commands/command_thread.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/open_files.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/commands/window_host.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/session_bus/session_bus.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/window/instance.hpp"

namespace vornix {
namespace fs = std::filesystem;

bool init_display(int& argc, char**& argv) {
  window::choose_rendering();
  // The desktop id names the program to the desktop: WM_CLASS (name and class) under X11, the app id under
  // Wayland, both matching the desktop entry's StartupWMClass and file name.
  const std::string app_id(platform::kAppIdentifier);
  g_set_prgname(app_id.c_str());
  // Settled before GTK starts: the toolkit's own bus lookups must never launch a bus and wait on it.
  (void)settle_session_bus_address();
  if (gtk_init_check(&argc, &argv) == FALSE) return false;
  gdk_set_program_class(app_id.c_str()); // GTK's start sets the class from the name, capitalised
  return true;
}

namespace window {
namespace {

using ScriptReplyPtr = BoxedPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using SoupHeadersPtr = BoxedPtr<SoupMessageHeaders, soup_message_headers_unref>;

// ---- the generated context, built on a thread with an 8 MiB stack ----------------------------

std::optional<assets::AppContext> build_context_on_large_stack(const assets::FrontendFileTable& table) {
  struct Job {
    const assets::FrontendFileTable* table;
    std::optional<assets::AppContext> context;
  } job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        set_current_thread_name("vornix-generated-context");
        try {
          j->context = assets::build_app_context(*j->table);
        } catch (...) {
          j->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) std::fputs("el contexto generado falló durante su creación\n", stderr);
  return std::move(job.context);
}

// ---- scheme responses --------------------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, int status, std::string_view mime, GInputStream* stream, gint64 length,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto response = adopt(webkit_uri_scheme_response_new(stream, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // WebKit wants the bare type here; the charset goes in the header.
  const auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime.substr(0, semi)).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", std::string(mime).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_replace(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h); // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_bytes(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  respond(request, status, mime, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())), headers);
}

std::string_view uri_host(std::string_view uri) {
  const auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  const auto rest = uri.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// ---- WebKit's own media session --------------------------------------------------------------

// The page's media session API (navigator.mediaSession) is off: what plays and what the desktop is told of
// it are the engine's and our own player's, never the page's. Looked up by name, as the list's order and
// length change between WebKit releases; a WebKit without it is told once.
void turn_off_page_media_session(WebKitSettings* settings) {
  static std::once_flag told;
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "MediaSession") != 0) continue;
    webkit_settings_set_feature_enabled(settings, feature, FALSE);
    found = true;
  }
  webkit_feature_list_unref(features);
  if (!found) std::call_once(told, [] { log_info("window", "WebKit no tiene la función MediaSession: nada que apagar"); });
#else
  (void)settings;
  std::call_once(told, [] { log_info("window", "WebKit sin lista de funciones: su sesión de medios sigue como venga"); });
#endif
}

// ---- the shell ---------------------------------------------------------------------------------

struct Shell;

// The page as the event hub sees it. Any thread may hold and call it; it reaches the view only on
// the main loop, and only while the shell is there.
class PageSink final : public EventSink {
public:
  explicit PageSink(Shell* shell) : slot_(std::make_shared<std::atomic<Shell*>>(shell)) {}
  Status deliver(std::string_view name, std::string_view payload) override;
  // Main thread, before the shell goes.
  void detach() { slot_->store(nullptr); }

private:
  std::shared_ptr<std::atomic<Shell*>> slot_;
};

struct Shell {
  DesktopOptions options;
  assets::AppContext context;
  const assets::WindowEntry* entry = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr; // owned by GTK once shown
  WebKitWebView* view = nullptr;
  std::atomic<bool> window_shown{false};
  std::shared_ptr<PageSink> sink;
  std::unique_ptr<CommandThread> commands;
  std::unique_ptr<InstanceServer> instance_server;
  // Where the page's media elements take their tracks from (WebKit's media player takes no custom scheme);
  // null when it could not listen, and the page falls back to the asset scheme.
  std::unique_ptr<MediaRoute> media;
  std::shared_ptr<TrayIcon> tray;
  int exit_code = 0;
  bool loop_running = false;
  bool first_command_seen = false; // main thread

  Shell(DesktopOptions opts, assets::AppContext ctx) : options(std::move(opts)), context(std::move(ctx)) {
    entry = context.config.window(assets::kMainWindowLabel);
  }

  [[nodiscard]] bool page_is_own() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_own_page(uri);
  }

  void run_script(const std::string& script) {
    if (!view || !page_is_own()) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void quit(int code) {
    exit_code = code;
    if (loop_running) gtk_main_quit();
  }

  // ---- web context, schemes and page handlers --------------------------------------------------

  void build_web_context() {
    // Without a folder that is safely ours, the page's storage stays in memory and goes with the window.
    const auto base = platform::ensure_webview_data_dir();
    if (!base) std::fputs(("Vornix: datos web solo en memoria: " + base.error().to_string() + "\n").c_str(), stderr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto manager = base ? adopt(webkit_website_data_manager_new("base-data-directory", (*base / "data").c_str(),
                                                                "base-cache-directory", (*base / "cache").c_str(), nullptr))
                        : adopt(webkit_website_data_manager_new_ephemeral());
    web_context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    G_GNUC_END_IGNORE_DEPRECATIONS
    // One local page served from memory: no resource cache worth its memory.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    use_web_process_part();
    if (options.automation) allow_automation();
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    for (const char* scheme : {"vornix-app", "vornix-asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(
        web_context.get(), "vornix-app",
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_app(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context.get(), "vornix-asset",
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_asset(r); }, this, nullptr);

    content = adopt(webkit_user_content_manager_new());
    if (!options.notice) start_media_route();
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kCommandHandler.data(),
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kEmitHandler.data(),
                                                                           nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::vornix",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->on_command(value, reply);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(content.get(), "script-message-with-reply-received::vornixEmit",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                    gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->on_emit(value);
                       return FALSE;
                     }),
                     this);
  }

  // The program's part in WebKit's web processes (app/window/web_process), which keeps WebKit's own media
  // player off the session bus; beside the program as the install lays it out. Without it the page still
  // works, and WebKit may show the desktop a second player.
  void use_web_process_part() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = program.parent_path().parent_path() / "lib" / "vornix" / "web-process";
    if (ec || !fs::is_regular_file(dir / "vornix-web-process.so", ec)) {
      log_info("window", "sin " + (dir / "vornix-web-process.so").string() +
                             ": el reproductor MPRIS de WebKit puede aparecer junto al nuestro");
      return;
    }
    webkit_web_context_set_web_extensions_directory(web_context.get(), dir.c_str());
  }

  // Started before the page loads: the page's policy names its origin and the page learns its address before
  // its own scripts run.
  void start_media_route() {
    auto started = MediaRoute::start(
        {.state = [app = options.app] { return app ? app->try_state() : nullptr; }, .page_origin = std::string(kAppOrigin)});
    if (!started) {
      log_error("window", "ruta de medios: " + started.error().to_string());
      return;
    }
    media = std::move(*started);
    const auto script = "window.__vornixMediaBase=" + json_quoted(media->base()) + ";";
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), user_script);
    webkit_user_script_unref(user_script);
  }

  // A WebDriver session asks for a browsing context and gets the window's own view: what the driver reads,
  // clicks and runs scripts in is the page people use, not a second one.
  void allow_automation() {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Vornix");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       log_info("window", "sesión de automatización iniciada");
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* shell = static_cast<Shell*>(data);
                                          shell->start_page();
                                          return shell->view;
                                        }),
                                        self);
                     }),
                     this);
  }

  void serve_app(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (uri_host(uri) != "app") {
      respond_bytes(request, 404, "text/plain; charset=utf-8", {}, {});
      return;
    }
    auto served = assets::serve_frontend(*context.frontend, webkit_uri_scheme_request_get_path(request),
                                         media ? media->origin() : std::string());
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-cache"}};
    if (served.content_security_policy) headers.emplace_back("Content-Security-Policy", *served.content_security_policy);
    respond_bytes(request, served.status, served.mime, std::move(served.body), headers);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    auto headers = assets::asset_answer_headers(kAppOrigin);
    const auto refuse = [&] { respond_bytes(request, 403, "text/plain; charset=utf-8", {}, headers); };
    // The preflight of a CORS-mode media request that asks for a range.
    if (const char* method = webkit_uri_scheme_request_get_http_method(request); method && std::string_view(method) == "OPTIONS")
      return respond_bytes(request, 204, "text/plain; charset=utf-8", {}, headers);
    auto state = options.app ? options.app->try_state() : nullptr;
    if (!state) return refuse();
    const auto asset = page_asset(*state, webkit_uri_scheme_request_get_path(request));
    if (!asset) return refuse();
    std::error_code ec;
    const auto size = asset->opened ? asset->opened->size() : fs::file_size(asset->file, ec);
    if (ec) return refuse();
    std::optional<std::string> range;
    if (auto* h = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
    }
    const auto plan = assets::plan_range(range, size);
    const auto mime = assets::mime_for_path(asset->file.string());
    headers = assets::asset_answer_headers(kAppOrigin, plan.content_range);
    // A sealed track is served from its opened bytes, never from the file.
    if (asset->opened) {
      const auto* from = reinterpret_cast<const char*>(asset->opened->data()) + plan.offset;
      return respond_bytes(request, plan.status, mime, std::string(from, plan.length), headers);
    }
    if (plan.status == 200) {
      auto gfile = adopt(g_file_new_for_path(asset->file.c_str()));
      auto stream = adopt(g_file_read(gfile.get(), nullptr, nullptr));
      if (!stream) return refuse();
      respond(request, 200, mime, G_INPUT_STREAM(stream.get()), static_cast<gint64>(size), headers);
      return;
    }
    std::string chunk(plan.length, '\0');
    std::ifstream in(asset->file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(plan.offset));
    if (plan.length > 0 && !in.read(chunk.data(), static_cast<std::streamsize>(plan.length))) return refuse();
    respond_bytes(request, plan.status, mime, std::move(chunk), headers);
  }

  void on_command(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    struct Pending {
      ScriptReplyPtr reply;
      GObjectPtr<JSCContext> context;
    };
    auto pending = std::make_shared<Pending>(
        Pending{ScriptReplyPtr(webkit_script_message_reply_ref(raw_reply)), retain(jsc_value_get_context(value))});
    // Runs on the main loop: the reply and the page's context are main-thread objects.
    auto finish = [pending](bool ok, std::string json) {
      post_to_main([pending, ok, json = std::move(json)] {
        if (ok) {
          auto result = adopt(jsc_value_new_from_json(pending->context.get(), json.c_str()));
          if (result) {
            webkit_script_message_reply_return_value(pending->reply.get(), result.get());
            return;
          }
          webkit_script_message_reply_return_error_message(pending->reply.get(), "\"respuesta no válida\"");
          return;
        }
        webkit_script_message_reply_return_error_message(pending->reply.get(), json.c_str());
      });
    };
    if (!page_is_own()) return finish(false, "\"origen no permitido\"");
    char* text = jsc_value_to_json(value, 0);
    auto call = parse_command_message(text ? text : "");
    g_free(text);
    if (!call) return finish(false, json_quoted(call.error().message()));
    call->window_label = std::string(assets::kMainWindowLabel);
    call->own_page = true; // checked above
    if (!first_command_seen) {
      // The page sends its first command from its first render; the line tells a start that never got
      // that far from one that did, and when.
      first_command_seen = true;
      log_info("window", "primer comando de la página: " + call->name);
    }
    auto app = options.app;
    const bool queued = commands->post([app, call = std::move(*call), finish]() mutable {
      auto state = app ? app->try_state() : nullptr;
      const auto name = call.name;
      if (!dispatch_command(std::move(state), std::move(call), finish)) finish(false, command_not_found_json(name));
    });
    if (!queued) finish(false, "\"la aplicación se está cerrando\"");
  }

  // The text as a JSON string literal, for a script or a command's reply.
  static std::string json_quoted(const std::string& text);

  void on_emit(JSCValue* value) {
    if (!page_is_own() || !options.app) return;
    char* text = jsc_value_to_json(value, 0);
    auto emit = parse_emit_message(text ? text : "");
    g_free(text);
    if (!emit) return;
    auto app = options.app;
    commands->post([app, emit = std::move(*emit)] { app->events().deliver_from_frontend(emit.event, emit.payload_json); });
  }

  // ---- the window ------------------------------------------------------------------------------

  // The window group's query as the page's window library reads it: sizes and positions in device pixels.
  [[nodiscard]] std::optional<std::string> window_query(std::string_view op) const {
    if (!window) return std::nullopt;
    auto* gtk = GTK_WINDOW(window);
    GdkWindow* surface = gtk_widget_get_window(window);
    const int scale = gtk_widget_get_scale_factor(window);
    const auto state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    const auto size = [scale](int w, int h) { return fmt::format(R"({{"width":{},"height":{}}})", w * scale, h * scale); };
    const auto point = [scale](int x, int y) { return fmt::format(R"({{"x":{},"y":{}}})", x * scale, y * scale); };
    GdkRectangle frame{};
    if (surface) gdk_window_get_frame_extents(surface, &frame);
    if (op == "inner_size") {
      int w = 0, h = 0;
      gtk_window_get_size(gtk, &w, &h);
      return size(w, h);
    }
    if (op == "outer_size") return size(frame.width, frame.height);
    if (op == "inner_position") {
      int x = 0, y = 0;
      if (surface) gdk_window_get_origin(surface, &x, &y);
      return point(x, y);
    }
    if (op == "outer_position") return point(frame.x, frame.y);
    if (op == "scale_factor") return std::to_string(scale);
    if (op == "is_maximized") return flag(gtk_window_is_maximized(gtk));
    if (op == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "is_always_on_top") return flag((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (op == "is_focused") return flag(gtk_window_is_active(gtk));
    if (op == "is_visible") return flag(gtk_widget_get_visible(window));
    if (op == "is_decorated") return flag(gtk_window_get_decorated(gtk));
    if (op == "is_resizable" || op == "is_maximizable") return flag(gtk_window_get_resizable(gtk));
    if (op == "is_minimizable") return flag(true);
    if (op == "is_closable") return flag(gtk_window_get_deletable(gtk));
    if (op == "is_enabled") return flag(gtk_widget_get_sensitive(window));
    if (op == "title") {
      const char* title = gtk_window_get_title(gtk);
      return json::quote(title ? title : "");
    }
    if (op == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return json::quote(dark ? "dark" : "light");
    }
    return std::nullopt;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto verdict = judge_navigation(uri ? uri : "");
    // New windows are never opened in the application; an own page asked for one stays refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Allow)
      verdict = NavigationVerdict::Refuse;
    if (verdict == NavigationVerdict::Allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool asked_by_user =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action);
    if (verdict == NavigationVerdict::OpenExternally && asked_by_user) {
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    }
    return TRUE;
  }

  // The view, loading the page; its WebKit processes start right away. Nothing of the page reaches the
  // program before the main loop is free again: scheme requests and messages arrive on this thread.
  void start_page() {
    if (view || !entry) return;
    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, entry->devtools);
    webkit_settings_set_enable_javascript(settings, !entry->javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (g_getenv("VORNIX_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Composited drawing on software GL paints late and costs a GL stack in the page's process.
    if (software_rendering())
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Neither is used by the application's own page.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    turn_off_page_media_session(settings);
    // The page names its system font outright, so WebKit matches it once per size, not system-ui each time.
    if (const auto family = system_ui_family()) {
      if (const auto sheet = system_font_style_sheet(*family)) {
        auto* style = webkit_user_style_sheet_new(sheet->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content.get(), style);
        webkit_user_style_sheet_unref(style);
      }
    }
    // A player's own page starts sound outside a click: the next track, a media key, a party's queue, and a
    // click whose play() comes late on a busy machine. WebKit's default would refuse each of those with sound.
    auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                        content.get(), "settings", settings, "website-policies", policies,
                                        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // Files dropped on the window open as a file manager's "Open with" opens them.
    if (!options.notice && options.app)
      take_file_drops(view, [app = options.app](DropPlan plan) {
        open_audio_files(*app, std::move(plan.files), std::move(plan.left_out));
      });
    // Held until the window takes it, so a view that never gets one is not lost.
    g_object_ref_sink(view);
    std::string start = std::string(kAppStartUrl) + (entry->url == "index.html" ? "" : entry->url);
    // An end-to-end run or a benchmark may ask the page for one of its test modes (its filter on the page's
    // own thread), to compare them in this engine.
    if (const char* query = g_getenv("VORNIX_E2E_PAGE_QUERY");
        query != nullptr && *query != '\0' && g_strcmp0(g_getenv("VORNIX_E2E"), "1") == 0)
      start += std::string("?") + query;
    webkit_web_view_load_uri(view, start.c_str());
  }

  Status ensure_main_window() {
    if (window) return {};
    if (!entry) {
      return fail(fmt_missing_window());
    }
    start_page();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), entry->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), entry->width, entry->height);
    GdkGeometry geometry{};
    geometry.min_width = entry->min_width;
    geometry.min_height = entry->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), entry->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), entry->decorations);
    const auto icon = context.default_window_icon;
    auto pixbuf = adopt(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_unref(view); // the window holds it now
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->on_close_requested();
                       return FALSE; // the close goes ahead
                     }),
                     this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->report_focus(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->report_focus(false);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer self) -> gboolean {
                       if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
                         static_cast<Shell*>(self)->report_focus(gtk_window_is_active(GTK_WINDOW(w)),
                                                                 (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<Shell*>(self);
                       shell->window = nullptr;
                       shell->view = nullptr;
                       shell->window_shown = false;
                       shell->quit(shell->exit_code);
                     }),
                     this);
    if (entry->visible) {
      gtk_widget_show_all(window);
      window_shown = true;
    }
    return {};
  }

  std::string fmt_missing_window() const {
    return std::string("ventana `") + std::string(assets::kMainWindowLabel) + "` no definida en " +
           context.config.product_name;
  }

  Status show_main_window() {
    if (!window) return {};
    gtk_widget_show_all(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    window_shown = true;
    return {};
  }

  Status prepare_notice_window() {
    if (!window) return fail("ventana principal no encontrada");
    const int size = assets::kNoticeWindowSize;
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = size;
    geometry.min_height = geometry.max_height = size * 360 / 440;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window), geometry.min_width, geometry.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), std::string(assets::kNoticeWindowTitle).c_str());
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ALWAYS);
    return {};
  }

  void report_focus(bool foreground, std::optional<bool> minimized = std::nullopt) {
    if (!options.on_focus_change || !window) return;
    GdkWindow* gw = gtk_widget_get_window(window);
    const bool iconified = minimized ? *minimized : gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    options.on_focus_change(foreground, iconified);
  }

  void on_close_requested() {
    if (options.notice) return;
    if (options.app) run_shutdown(*options.app);
    if (options.on_close) options.on_close();
    else setpriority(PRIO_PROCESS, 0, 0); // back to normal; refused without the right, and that is fine
  }

  // ---- tray ----------------------------------------------------------------------------------

  void on_tray_item(std::string_view id) {
    if (id == "tray-play-pause" || id == "tray-next" || id == "tray-previous") {
      if (options.app) (void)options.app->events().deliver(id, "null");
    } else if (id == "tray-show") {
      (void)show_main_window();
    } else if (id == "tray-quit") {
      if (options.app) run_shutdown(*options.app);
      quit(0);
    }
  }

  // The tray host reads the icon from a file, which stays as it is while it holds this picture.
  fs::path tray_icon_file() {
    auto dir = platform::ensure_local_state_dir();
    if (!dir) return {};
    auto icon_file = *dir / "vornix-tray.png";
    const auto icon = context.default_window_icon;
    auto pixbuf = adopt(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                                 nullptr));
    gchar* png = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) {
      (void)keep_file_content(icon_file, std::string_view(png, size));
      g_free(png);
    }
    return icon_file;
  }

  Result<std::shared_ptr<TrayIcon>> build_tray(std::span<const TrayMenuItem> items) {
    auto made = TRY(create_tray(
        items, [this](std::string_view id) { on_tray_item(id); },
        [](int button_id) { process_media_controls().click(button_id); }, [this] { return tray_icon_file(); }));
    tray = made.icon;
    process_media_controls().attach_tray(made.media);
    return made.icon;
  }
};

std::string Shell::json_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Status PageSink::deliver(std::string_view name, std::string_view payload) {
  if (!slot_->load()) return {};
  post_to_main([slot = slot_, script = event_script(name, payload)] {
    if (auto* shell = slot->load()) shell->run_script(script);
  });
  return {};
}

// Runs fn on the loop's thread and waits for it; a loop that no longer runs it (the program is ending) gives
// `otherwise` rather than a caller left waiting.
template <typename T, typename F>
T on_main(F fn, T otherwise) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  post_to_main([done, fn = std::move(fn)] { done->set_value(fn()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return otherwise;
  return answer.get();
}

// The page's window and opener groups, answered on the loop's thread.
class ShellWindowHost final : public WindowHost {
public:
  explicit ShellWindowHost(Shell* shell) : shell_(shell) {}
  std::optional<std::string> query(std::string_view operation) override {
    return on_main<std::optional<std::string>>([shell = shell_, op = std::string(operation)] { return shell->window_query(op); },
                                               std::nullopt);
  }
  bool open_uri(std::string_view uri) override {
    return on_main<bool>(
        [u = std::string(uri)] { return g_app_info_launch_default_for_uri(u.c_str(), nullptr, nullptr) == TRUE; }, false);
  }

private:
  Shell* shell_;
};

} // namespace
} // namespace window

int run_desktop(DesktopOptions options) {
  using namespace window;
  auto context = build_context_on_large_stack(assets::embedded_frontend());
  if (!context) return 101;
  auto shell = std::make_unique<Shell>(std::move(options), std::move(*context));
  Shell* self = shell.get();
  auto& opts = shell->options;
  auto commands = CommandThread::start("vornix-ipc-commands");
  if (!commands) {
    log_error("window", commands.error().to_string());
    return 101;
  }
  self->commands = std::move(*commands);
  self->build_web_context();

  if (!opts.instance_socket.empty()) {
    auto server = InstanceServer::start(opts.instance_socket,
                                        InstanceHandlers{.has_window = [self] { return self->window_shown.load(); },
                                                         .focus =
                                                             [self] {
                                                               if (!self->window_shown.load()) return false;
                                                               post_to_main([self] { (void)self->show_main_window(); });
                                                               return true;
                                                             },
                                                         // A later start's link reaches the page as this start's own link would.
                                                         .open_link =
                                                             [self](std::string_view link) {
                                                               return self->options.app &&
                                                                      deliver_app_link(*self->options.app, link).has_value();
                                                             },
                                                         // A later start's files are opened as this start's own.
                                                         .open_files =
                                                             [self](std::vector<fs::path> files) {
                                                               if (!self->options.app) return false;
                                                               open_audio_files(*self->options.app, std::move(files));
                                                               return true;
                                                             }});
    if (server) self->instance_server = std::move(*server);
  }
  // The desktop media controls ask whether the window exists and raise it (MPRIS Raise).
  if (!opts.notice) {
    set_desktop_window_hooks({.has_window = [self] { return self->window_shown.load(); },
                              .raise = [self] { post_to_main([self] { (void)self->show_main_window(); }); }});
  }

  // The page's window and opener groups are answered on the loop's thread; a query the loop no longer runs
  // (the program is ending) reads as unavailable rather than waiting on it.
  if (!opts.notice) register_window_host(std::make_shared<ShellWindowHost>(self));

  self->sink = std::make_shared<PageSink>(self);
  if (opts.app) opts.app->events().add_sink(self->sink);
  // The page's dialogs open over this window; a test bridge started later puts its script in their place.
  if (!opts.notice) dialogs::install_dialog_host(dialogs::make_gtk_dialog_host());
  set_exit_requester([self](int code) {
    post_to_main([self, code] { self->quit(code); });
    return true;
  });

  // A logout or Ctrl-C ends the program the way closing its window does.
  on_termination_signals([self] {
    self->on_close_requested();
    self->quit(0);
  });

  // The outer set-up runs once the loop is ready, on the loop's thread.
  post_to_main([self] {
    auto setup = self->options.setup;
    setup.app = self->options.app;
    setup.shell.build_tray = [self](std::span<const TrayMenuItem> items) { return self->build_tray(items); };
    setup.shell.eval_main_script = [self](std::string_view script) { self->run_script(std::string(script)); };
    // The page's WebKit processes start while set-up runs; the window itself still comes after it.
    if (!self->options.notice) self->start_page();
    const MainWindowHooks hooks{.ensure_main_window = [self] { return self->ensure_main_window(); },
                                .show_main_window = [self] { return self->show_main_window(); },
                                .prepare_notice_window = [self] { return self->prepare_notice_window(); }};
    if (auto done = run_outer_setup(self->options.notice, setup, hooks); !done) {
      std::fprintf(stderr, "error al construir Vornix: %s\n", done.error().to_string().c_str());
      self->quit(101);
      return;
    }
    if (self->options.on_ready) self->options.on_ready();
  });

  self->loop_running = true;
  gtk_main();
  self->loop_running = false;

  if (!opts.notice && opts.app) run_shutdown(*opts.app);
  set_exit_requester({});
  set_desktop_window_hooks({});
  register_window_host(nullptr);
  process_media_controls().attach_tray(nullptr); // its items can no longer be reached without the loop
  self->instance_server.reset();
  if (self->media) self->media->stop();
  self->commands->stop();
  if (opts.app) opts.app->events().remove_sink(self->sink);
  self->sink->detach();
  if (self->window) gtk_widget_destroy(self->window);
  const int code = self->exit_code;
  // GTK may still hold callbacks that point at the shell (scheme handlers, tray items); the process
  // ends right after, so it stays.
  (void)shell.release();
  return code;
}

} // namespace vornix
