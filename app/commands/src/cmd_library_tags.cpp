// Library commands that rewrite what the library holds about its files: the tags written into a track's file
// and the organise template with its preview and move.

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/library/tag_editing.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

// These commands write new tags for a track, read or set the organise template, and preview or
// carry out the move of the library's files. Preview and move share on_organize, which gathers the
// music root, the template, the locked database and the vault filter before running either body,
// so both work from the same inputs. The two commands that change library content drop the library
// caches after success and before the page is answered.
struct UpdateTrackMetadataArgs {
  std::string id;
  TrackMetadataUpdate fields;
};
struct TemplateArgs {
  std::string organize_template;
};
// No template and a blank one mean different things here, which is why the field is optional and
// not an empty string.
struct OptionalTemplateArgs {
  std::optional<std::string> organize_template;
};

} // namespace

template <>
struct json::Record<UpdateTrackMetadataArgs> {
  static constexpr std::string_view name = "UpdateTrackMetadataArgs";
  static constexpr auto fields = std::tuple{json::required("id", &UpdateTrackMetadataArgs::id),
                                            json::required("fields", &UpdateTrackMetadataArgs::fields)};
};

template <>
struct json::Record<TemplateArgs> {
  static constexpr std::string_view name = "TemplateArgs";
  static constexpr auto fields = std::tuple{
      json::required("template", &TemplateArgs::organize_template, json::text_at_most(kMaxTemplateBytes))};
};
template <>
struct json::Record<OptionalTemplateArgs> {
  static constexpr std::string_view name = "OptionalTemplateArgs";
  static constexpr auto fields = std::tuple{
      json::member("template", &OptionalTemplateArgs::organize_template, json::text_at_most(kMaxTemplateBytes))};
};

namespace cmd {
namespace {

// The given template, else the configured one; either way trimmed, the default when blank.
std::string chosen_template(AppState& state, const std::optional<std::string>& given) {
  // With "{artist}" configured, no given template yields "{artist}", while a given "  " yields the
  // default and not the configured one.
  return given ? organize_template_or_default(*given) : vornix::get_organize_template(active_data_dir(state));
}

// Runs the body on the library database with the music root and the chosen template.
template <class F>
void on_organize(Invocation& in, F&& body) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<OptionalTemplateArgs>();
  if (!args) return;
  // The root and template are settled before the database is locked, so a failure over the root
  // never takes the lock.
  auto root = music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  const auto organize_template = chosen_template(*state, args->organize_template);
  auto db = state->db->lock();
  if (!db) return in.fail_text(db.error().to_string());
  // While the vault is locked its tracks are neither planned, moved nor named.
  auto vault = vault_filter_for(*state, **db);
  if (!vault) return in.fail_text(vault.error().to_string());
  // The lock and the filter are locals that live until this call ends. The body must use the
  // database it is given and must not keep the filter pointer.
  answer(in, body(**db, *root, organize_template, vault->get()));
}

} // namespace

void update_track_metadata(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UpdateTrackMetadataArgs>();
  // The order matters: args->id may be read only once args is known to hold a value. A true from
  // the hidden check means the reply has been given.
  if (!args || answered_for_hidden_track(in, args->id, "Pista no encontrada")) return;
  auto updated = vornix::update_track_metadata(*state->db, args->id, args->fields);
  if (!updated) return in.fail_text(updated.error().to_string());
  // Done before the reply, so a page that reloads on the answer is not served the old tags from
  // the caches.
  invalidate_library_caches();
  in.ok_json(serialize_track(*updated));
}

void get_organize_template(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The same lookup chosen_template falls back on, so the page sees the template an organise
  // without one would use.
  in.ok(vornix::get_organize_template(active_data_dir(*state)));
}

void set_organize_template(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TemplateArgs>();
  if (!args) return;
  answer(in, vornix::set_organize_template(active_data_dir(*state), args->organize_template));
}

void preview_organize(Invocation& in) {
  on_organize(in, [](Database& db, const auto& root, const auto& organize_template, const TrackFilter* hidden) {
    return preview_organize_library(db, root, organize_template, hidden);
  });
}

void apply_organize(Invocation& in) {
  on_organize(in, [](Database& db, const auto& root, const auto& organize_template, const TrackFilter* hidden) {
    // Only the filter is set; rename and copy are passed empty.
    auto moved = organize_library_files(db, root, organize_template, {.rename = {}, .copy = {}, .hidden = hidden});
    if (moved) invalidate_library_caches();
    return moved;
  });
}

} // namespace cmd
} // namespace vornix
