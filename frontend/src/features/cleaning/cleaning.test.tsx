import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { CleanTitlesTool } from "./CleanTitlesTool";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

describe("title cleaning", () => {
  it("says what it rewrites, asks first, sends the title-case choice and shows the counts", async () => {
    const shell = installFakeShell({ batch_clean_metadata_cmd: () => ({ tracksUpdated: 1200, titlesCleaned: 1100, artistsCleaned: 300 }) });
    const changed = vi.fn();
    render(
      <NoticeProvider>
        <CleanTitlesTool onChanged={changed} />
      </NoticeProvider>,
    );
    expect(screen.getByTestId("clean-titles").textContent).toContain("reescribe el título y el artista de todas las pistas");
    fireEvent.click(screen.getByTestId("clean-title-case"));
    fireEvent.click(screen.getByTestId("clean-start"));
    const dialog = await screen.findByTestId("confirm-clean-titles");
    expect(shell.names()).not.toContain("batch_clean_metadata_cmd");
    fireEvent.click(within(dialog).getByText("Cancelar"));
    expect(screen.queryByTestId("confirm-clean-titles")).toBeNull();

    fireEvent.click(screen.getByTestId("clean-start"));
    await act(async () => fireEvent.click(within(await screen.findByTestId("confirm-clean-titles")).getByText("Limpiar")));
    expect(shell.calls.find((c) => c.cmd === "batch_clean_metadata_cmd")?.args).toEqual({ titleCase: false });
    expect((await screen.findByTestId("clean-tracks-updated")).textContent).toBe((1200).toLocaleString("es-ES"));
    expect(screen.getByTestId("clean-titles-cleaned").textContent).toBe((1100).toLocaleString("es-ES"));
    expect(screen.getByTestId("clean-artists-cleaned").textContent).toBe("300");
    expect(changed).toHaveBeenCalledTimes(1);
  });
});
