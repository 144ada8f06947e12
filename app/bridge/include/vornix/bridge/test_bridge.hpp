#pragma once

// The loopback test bridge: the front-end and the dispatcher reached over HTTP and a WebSocket on
// 127.0.0.1, so that a headless browser can drive the real application without its window.
//
//   GET /?token=T, /assets/...   the stored front-end files (same lookup and policy as the window);
//                                the first page load with ?token= sets the token cookie
//   GET /vornix-asset/<encoded absolute path>
//                                a local file the page's file rule admits (as the window's asset scheme; byte
//                                ranges); 403 otherwise
//   GET /ws?token=T  (upgrade)   {"id":N,"cmd":NAME,"args":{...}} → {"id":N,"ok":true,"result":V}
//                                                                  or {"id":N,"ok":false,"error":V}
//                                a message that cannot be read gets the error under its id when one can be
//                                read, and ends the connection otherwise
//                                events out: {"event":NAME,"payload":V}; page emits in: {"emit":NAME,"payload":V}
//   POST /e2e/dialog             while dialogs are scripted: queues the answer to the next dialog the page opens,
//                                {"kind":"folder","paths":["/abs"]} (see dialogs::parse_scripted_answer); 204, or
//                                400 with the reason; without a script, 405 as for any other POST
//
// Every request needs the per-run token (query or cookie), a Host of 127.0.0.1:PORT or localhost:PORT and,
// when an Origin is sent (always for the WebSocket), the matching http:// origin; anything else is answered 403.
// Commands run in arrival order on one command thread of the bridge's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/commands/dispatcher.hpp"

namespace vornix {

class EventHub;

// A file as the bridge sends it.
struct BridgeFile {
  std::string body;
  std::string content_type;
  // The Content-Security-Policy header for a page; nothing for other files.
  std::optional<std::string> content_security_policy;
};

struct TestBridgeOptions {
  // Given to every command; null in a notice instance.
  std::shared_ptr<AppState> state;
  // Events of the back-end reach the page through it; page emits go to its back-end listeners. May be null.
  std::shared_ptr<EventHub> events;
  // Runs one command on the command thread; dispatch_command with `state` when empty.
  std::function<bool(CommandCall, CommandReply)> run_command;
  // Looks up a request path ("/", "/assets/x.js", "/settings"); the stored front-end when empty.
  std::function<std::optional<BridgeFile>(std::string_view path)> files;
  // 0: the system picks a free port.
  std::uint16_t port = 0;
  // The page's dialogs are answered by the test's script instead of the window; nothing: while VORNIX_E2E is 1.
  std::optional<bool> script_dialogs;
};

class TestBridge {
public:
  // Listens on 127.0.0.1 and serves on threads of its own until stopped or destroyed.
  [[nodiscard]] static Result<std::unique_ptr<TestBridge>> start(TestBridgeOptions options);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // 64 lower-case hex digits, new for every start.
  [[nodiscard]] const std::string& token() const;
  // "http://127.0.0.1:PORT/?token=TOKEN"
  [[nodiscard]] std::string url() const;
  // "vornix-test-bridge http://127.0.0.1:PORT/?token=TOKEN", the line the program prints once listening.
  [[nodiscard]] std::string banner() const;

  // Closes the listener and every connection, waits for the command thread (a running command finishes; queued
  // ones are dropped unanswered) and leaves the event hub. Idempotent; also done by the destructor.
  void stop();

  struct Impl;

private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program without a window. From its making on, the stop signals a terminal sends (SIGINT, SIGTERM, SIGHUP) are
// caught: one that comes while the program still sets itself up is kept, and ends the run through its shutdown as
// soon as wait() is called, instead of killing the process. Make it on the main thread before set-up.
class NoWindowRun {
public:
  NoWindowRun();
  ~NoWindowRun();
  NoWindowRun(const NoWindowRun&) = delete;
  NoWindowRun& operator=(const NoWindowRun&) = delete;
  // Installs the exit requester of exit_app_cmd and waits for it or a stop signal. Returns the exit code asked for
  // (0 for a signal). Main thread.
  [[nodiscard]] int wait();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornix
