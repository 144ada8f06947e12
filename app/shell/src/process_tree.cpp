/*
 * Starts a program in a process group of its own and later ends it with all its descendants. The
 * spawn makes the child's pid the group id too, and the kill relies on this: it first walks the
 * parent links read from /proc, then signals the group for processes the walk no longer reaches.
 * The order of the walk is computed apart from the signals, from a snapshot of pairs.
 */
#include "vornix/shell/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

namespace vornix {
namespace {

// The whole text must be a number that fits 32 bits: "42" passes, while "self", "42a", "-1" and an
// empty text give nothing. This is also what picks the process directories out of /proc.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The parent id of a /proc/<pid>/stat line: the fourth field, counted after the ")" that closes the
// command name (which may itself hold blanks and parentheses).
std::optional<std::uint32_t> parent_from_stat(std::string_view line) {
  // The last ")" is the one that counts: in "42 (a) b) S 7 ..." the rest is " S 7 ...", so the
  // state is S and the parent 7.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(line.substr(close + 1))};
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return parse_u32(ppid);
}

} // namespace

// Yields (pid, parent) pairs, or nothing when the root cannot be opened. Processes come and go
// during the walk, so the result is not one exact moment.
std::optional<ProcessSnapshot> take_process_snapshot(const std::filesystem::path& proc_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return std::nullopt;
  ProcessSnapshot snapshot;
  for (const auto& entry : it) {
    auto pid = parse_u32(entry.path().filename().native());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue; // ended meanwhile
    if (auto ppid = parent_from_stat(line)) snapshot.emplace_back(*pid, *ppid);
  }
  // Directory order is not fixed; sorting makes the kill order depend only on the processes.
  std::sort(snapshot.begin(), snapshot.end());
  return snapshot;
}

// Descendants come before their ancestors and pid itself comes last. With 11 and 12 as children of
// 10, and 13 as child of 11, the walk visits 10, 12, 11, 13 and the result is 13, 11, 12, 10.
// Without a snapshot only pid is returned.
std::vector<std::uint32_t> process_tree_kill_order(std::uint32_t pid, const std::optional<ProcessSnapshot>& snapshot) {
  if (pid == 0) return {};
  if (!snapshot) return {pid};
  std::map<std::uint32_t, std::vector<std::uint32_t>> family;
  for (const auto& [child, parent] : *snapshot) family[parent].push_back(child);

  std::vector<std::uint32_t> order;
  std::set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack{pid};
  while (!stack.empty()) {
    const auto id = stack.back();
    stack.pop_back();
    // The visited set ends the walk even if the pairs form a loop, which reused pids in an inexact
    // snapshot could cause. Id 0 is dropped because kill would take it as the caller's own group.
    if (id == 0 || !visited.insert(id).second) continue;
    order.push_back(id);
    if (auto f = family.find(id); f != family.end()) stack.insert(stack.end(), f->second.begin(), f->second.end());
  }
  // The walk puts each parent ahead of its children, so turning it round puts the children first.
  std::reverse(order.begin(), order.end());
  return order;
}

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (auto id : process_tree_kill_order(pid, take_process_snapshot())) {
    // The caller may itself be inside the tree; killing it here would leave the rest of the list
    // alive.
    if (id == self) continue;
    ::kill(static_cast<pid_t>(id), SIGKILL); // a process already gone is skipped silently
  }
  // A program that left grandchildren behind (their parent ended, so the tree no longer reaches
  // them) still has them in its process group.
  const auto group = static_cast<pid_t>(pid);
  // Group 0 would mean the caller's own group, and 1 would become kill(-1), which reaches every
  // process the caller may signal. The second test spares the caller when it belongs to the group.
  // If no such group exists the call just fails.
  if (group > 1 && ::getpgid(0) != group) ::killpg(group, SIGKILL);
}

namespace {

// Owns the spawn attributes and destroys them only if their init succeeded. Copying is barred
// because two owners would destroy the same object twice.
class SpawnAttr {
public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// The same ownership for the list of file actions, which the child carries out in the order they
// were added, before the program starts.
class SpawnActions {
public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

} // namespace

// Returns as soon as the child is started, without waiting for it; the result is both its pid and
// its group id, as kill_process_tree expects. The posix_spawn calls return their error code
// instead of setting errno, hence the rc passed on.
Result<std::uint32_t> spawn_process_group(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv.front().empty()) return fail("programa vacío");
  SpawnAttr attr;
  SpawnActions actions;
  if (!attr.ok() || !actions.ok()) return fail(Error::from_errno(ENOMEM, "posix_spawn"));
  if (int rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP); rc != 0) return fail(Error::from_errno(rc, "posix_spawn"));
  // Group 0 asks for a new group whose id is the child's own pid.
  if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return fail(Error::from_errno(rc, "posix_spawn"));
  // Standard output and error are sent to /dev/null; standard input stays inherited either way.
  if (!options.inherit_output) {
    (void)::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    (void)::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.working_dir) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()); rc != 0)
      return fail(Error::from_errno(rc, "posix_spawn"));
  }
  // Only the three standard streams: another descriptor left inheritable would stay open while the tree runs.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return fail(Error::from_errno(rc, "posix_spawn"));
  // These pointers lead into argv, which outlives the call. The cast only meets the C signature;
  // the strings are not changed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list must end in a null pointer, which is the extra place reserved above.
  args.push_back(nullptr);
  pid_t child = 0;
  // A name without a slash is searched for in PATH, and the child gets this process's environment.
  // On failure the error names the program.
  if (int rc = ::posix_spawnp(&child, args.front(), actions.get(), attr.get(), args.data(), environ); rc != 0)
    return fail(Error::from_errno(rc, argv.front()));
  return static_cast<std::uint32_t>(child);
}

} // namespace vornix
