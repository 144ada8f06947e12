/*
 * Runs the party and mesh session commands by name through the fixture's run() and checks the JSON
 * or error text that comes back. Tracks and the audit log are put directly into the database and
 * data folder behind `state`, so the commands read what the test has just stored. The mesh checks
 * form one chain, where a step depends on the session left by the one before.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {
namespace {

using testing::CommandFixture;

class MobileCommands : public CommandFixture {
protected:
  // The row is stored first and the fingerprint is then set on it by id. The database lock ends
  // with this function, so it is not held while a command runs.
  void add(std::string id, std::optional<std::string> fingerprint) {
    Track t;
    t.id = std::move(id);
    t.title = "T " + t.id;
    t.artist = "A";
    t.album = "B";
    t.file_path = "/music/" + t.id + ".flac";
    t.created_at = "2026-01-01T00:00:00+00:00";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
    if (fingerprint) {
      ASSERT_TRUE(set_track_acoustic_fingerprint(**db, t.id, *fingerprint));
    }
  }
  // Boils a reply down to one comparable word: the id, or "null" for no match. A reply without an
  // id comes back whole, so a failed comparison shows it.
  std::string resolved_id(std::string args) {
    auto r = run("resolve_party_track_cmd", std::move(args));
    EXPECT_TRUE(r.ok) << r.error();
    if (r.json == "null") return "null";
    auto v = json::parse(r.json);
    return v && v->find("id") ? v->find("id")->text : r.json;
  }
};

TEST_F(MobileCommands, APartyTrackResolvesByIdThenByFingerprint) {
  add("t1", "fp-one");
  add("t2", "fp-two");
  struct Case {
    const char* args;
    const char* id;
  };
  // The id is tried before the fingerprint: t1 sent with fp-two gives t1, while an unknown or
  // empty id falls through to the fingerprint. With neither matching, the answer is a successful
  // null.
  const Case cases[] = {
      {R"({"trackId":"t1"})", "t1"},
      {R"({"trackId":"missing","trackFingerprint":"fp-two"})", "t2"},
      {R"({"trackId":"","trackFingerprint":"fp-one"})", "t1"},
      {R"({"trackId":"t1","trackFingerprint":"fp-two"})", "t1"},
      {R"({"trackFingerprint":"fp-none"})", "null"},
      {R"({})", "null"},
      {R"({"trackId":null,"trackFingerprint":null})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(resolved_id(c.args), c.id);
  }
  // A number is a type error, whereas null counts as absent.
  EXPECT_FALSE(run("resolve_party_track_cmd", R"({"trackId":5})").ok);
}

TEST_F(MobileCommands, WithoutAPartyNothingRunsAndTheStatePortsAreReported) {
  auto clients = run("get_party_remote_clients_cmd");
  ASSERT_TRUE(clients.ok) << clients.error();
  EXPECT_EQ(clients.json, R"({"running":false,"connected_count":0})");

  auto info = run("get_party_network_info_cmd");
  ASSERT_TRUE(info.ok) << info.error();
  auto v = json::parse(info.json);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members.front().key, "host_ip");
  // The parsed port may be held as signed or unsigned, so the value is read from the field that
  // its kind names.
  EXPECT_EQ(v->find("http_port")->kind == json::Value::Kind::UInt ? v->find("http_port")->uinteger
                                                                  : static_cast<std::uint64_t>(v->find("http_port")->integer),
            28765u);
}

TEST_F(MobileCommands, AuditLogMeshAndTheirArgumentErrors) {
  std::string lines;
  for (int i = 0; i < 3; ++i)
    lines += R"({"at":"2026-01-01T00:00:00+00:00","remoteAddr":"ws","action":"Next"})"
             "\n";
  testing::write_file(state->data_dir / "party_audit.jsonl", lines);
  auto all = run("get_party_audit_log_cmd");
  ASSERT_TRUE(all.ok) << all.error();
  EXPECT_EQ(json::parse(all.json)->items.size(), 3u);
  // A limit of 0 is raised to one entry, while a negative one is refused.
  EXPECT_EQ(json::parse(run("get_party_audit_log_cmd", R"({"limit":0})").json)->items.size(), 1u);
  EXPECT_FALSE(run("get_party_audit_log_cmd", R"({"limit":-1})").ok);

  EXPECT_EQ(run("get_mesh_session_cmd").json, "null");
  auto bad = run("join_mesh_session_cmd", R"({"joinCode":" 12 "})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "Código inválido");
  EXPECT_FALSE(run("join_mesh_session_cmd").ok);
  auto created = run("create_mesh_session_cmd");
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(run("get_mesh_session_cmd").json, created.json);
  EXPECT_EQ(run("end_mesh_session_cmd").json, "null");
  EXPECT_EQ(run("get_mesh_session_cmd").json, "null");
}

} // namespace
} // namespace vornix
