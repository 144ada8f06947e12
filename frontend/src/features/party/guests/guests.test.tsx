import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../../shared/notices";
import { setShellClient } from "../../../shell/client";
import { installFakeShell } from "../../../test/fakeShell";
import { hostLabel } from "../mesh/api";
import { MeshPanel } from "../mesh/MeshPanel";
import { applyPatch, MOBILE_PATCH_EVENT, type GuestJob } from "./api";
import { GuestsPanel } from "./GuestsPanel";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

describe("guest jobs", () => {
  it("adds a started job once, marks it done, ignores patches without a job", () => {
    const cases: { name: string; patches: Parameters<typeof applyPatch>[1][]; expected: GuestJob[] }[] = [
      { name: "started", patches: [{ kind: "ingest_started", revision: 1, at: "t", jobId: "j1", label: "a.example/x" }], expected: [{ jobId: "j1", label: "a.example/x", done: false }] },
      {
        name: "started twice",
        patches: [
          { kind: "ingest_started", revision: 1, at: "t", jobId: "j1", label: "a" },
          { kind: "ingest_started", revision: 2, at: "t", jobId: "j1", label: "a" },
        ],
        expected: [{ jobId: "j1", label: "a", done: false }],
      },
      {
        name: "completed",
        patches: [
          { kind: "ingest_started", revision: 1, at: "t", jobId: "j1", label: "a" },
          { kind: "library_refresh", revision: 2, at: "t" },
          { kind: "ingest_complete", revision: 3, at: "t", jobId: "j1", label: "Canción" },
        ],
        expected: [{ jobId: "j1", label: "Canción", done: true }],
      },
      { name: "completion of a job not seen", patches: [{ kind: "ingest_complete", revision: 1, at: "t", jobId: "x" }], expected: [] },
    ];
    for (const c of cases) expect(c.patches.reduce(applyPatch, [] as GuestJob[]), c.name).toEqual(c.expected);
    expect(hostLabel("Vornix-ana._vornix-party._tcp.local.")).toBe("Vornix-ana");
    expect(hostLabel("otra")).toBe("otra");
  });

  it("shows a phone's link, a share request to settle and the activity", async () => {
    const shell = installFakeShell({
      get_party_audit_log_cmd: () => [{ at: "t", remoteAddr: "192.168.1.9", action: "Next", trackTitle: "<b>Uno</b>", trackArtist: null, deviceHint: null }],
      approve_share_request_cmd: (a) => ({ requestId: a["requestId"], downloadUrl: "u", trackTitle: "T" }),
      decline_share_request_cmd: () => null,
    });
    render(
      <NoticeProvider>
        <GuestsPanel />
      </NoticeProvider>,
    );
    // Texts from guests are text, never markup.
    await screen.findByText("Next · 192.168.1.9 · <b>Uno</b>");
    shell.push(MOBILE_PATCH_EVENT, { kind: "ingest_started", revision: 1, at: "t", jobId: "j1", label: "videos.example/watch" });
    await screen.findByText("videos.example/watch — Descargando…");
    shell.push("vornix-share-request", { requestId: "r1", trackId: "t1", trackTitle: "Uno", trackArtist: "Ana", requester: "Amigo remoto" });
    fireEvent.click(await screen.findByText("Aprobar"));
    await waitFor(() => expect(shell.calls.some((c) => c.cmd === "approve_share_request_cmd" && c.args["requestId"] === "r1")).toBe(true));
    expect(screen.queryByText("Aprobar")).toBeNull();
  });
});

describe("mesh panel", () => {
  it("creates, ends, joins and lists the parties found", async () => {
    let session: unknown = null;
    const shell = installFakeShell({
      get_mesh_session_cmd: () => session,
      create_mesh_session_cmd: () => (session = { sessionId: "s", joinCode: "042137", metadataOnly: true, hostId: "h", createdAtMs: 1, active: true, peerCount: 0 }),
      join_mesh_session_cmd: (a) => {
        if (String(a["joinCode"]).trim().length < 4) throw "Código inválido";
        return (session = { sessionId: "s2", joinCode: String(a["joinCode"]).trim(), metadataOnly: true, hostId: "h", createdAtMs: 1, active: true, peerCount: 1 });
      },
      end_mesh_session_cmd: () => ((session = null), null),
      discover_party_hosts_cmd: () => [{ name: "Vornix-ana._vornix-party._tcp.local.", host: "192.168.1.5", port: 28767, ws_url: "ws://192.168.1.5:28767/" }],
    });
    render(
      <NoticeProvider>
        <MeshPanel />
      </NoticeProvider>,
    );
    fireEvent.click(await screen.findByTestId("mesh-create"));
    expect((await screen.findByTestId("mesh-code")).textContent).toBe("042137");
    fireEvent.click(screen.getByTestId("mesh-end"));
    fireEvent.change(await screen.findByTestId("mesh-join-code"), { target: { value: " 1234 " } });
    fireEvent.click(screen.getByTestId("mesh-join"));
    expect((await screen.findByTestId("mesh-code")).textContent).toBe("1234");
    fireEvent.click(screen.getByTestId("mesh-discover"));
    await screen.findByText("Vornix-ana · 192.168.1.5:28767");
    expect(shell.calls.find((c) => c.cmd === "discover_party_hosts_cmd")?.args).toEqual({ timeoutMs: 2000 });
  });
});
