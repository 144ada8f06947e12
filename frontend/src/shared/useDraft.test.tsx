import { act, fireEvent } from "@testing-library/react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useDraft } from "./useDraft";

function Field({ source }: { source: { text: string } }) {
  const [draft, setDraft] = useDraft(source, (s) => s.text.toUpperCase());
  return (
    <button data-testid="field" onClick={() => setDraft("edited")}>
      {draft}
    </button>
  );
}

let host: HTMLDivElement;
let root: Root;
const reactGlobal = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
const wasAct = reactGlobal.IS_REACT_ACT_ENVIRONMENT;

beforeEach(() => {
  // The browser's own scheduling, not act's: the mount's effects run in a later task.
  reactGlobal.IS_REACT_ACT_ENVIRONMENT = false;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  root.unmount();
  host.remove();
  reactGlobal.IS_REACT_ACT_ENVIRONMENT = wasAct;
});

const settle = () => new Promise((done) => setTimeout(done, 20));

describe("a draft", () => {
  it("keeps an edit made as soon as the form shows, before its mount's effects have run", async () => {
    const shown = new Promise<void>((done) => {
      // The observer runs right after the commit that adds the button, before any later task.
      const watch = new MutationObserver(() => {
        const field = host.querySelector("button");
        if (!field) return;
        watch.disconnect();
        fireEvent.click(field);
        done();
      });
      watch.observe(host, { childList: true, subtree: true });
    });
    root.render(<Field source={{ text: "a" }} />);
    await shown;
    await settle();
    expect(host.textContent).toBe("edited");
  });

  it("starts again from a new source and not from a render with the same one", async () => {
    const first = { text: "a" };
    await act(async () => root.render(<Field source={first} />));
    expect(host.textContent).toBe("A");

    act(() => fireEvent.click(host.querySelector("button")!));
    await act(async () => root.render(<Field source={first} />));
    expect(host.textContent).toBe("edited");

    await act(async () => root.render(<Field source={{ text: "b" }} />));
    expect(host.textContent).toBe("B");
  });
});
