import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Suspense, type ComponentType } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppRoute } from "../shared/extensions";
import { lazyPage } from "../shared/lazyPage";
import { PreferencesProvider, usePreferences } from "../shared/preferences";
import { setShellClient } from "../shell/client";
import { installFakeShell } from "../test/fakeShell";
import { Frame } from "./Frame";

afterEach(() => {
  cleanup();
  setShellClient(null);
  vi.useRealTimers();
});

/** A page's code whose arrival (or failure) the test decides. */
function pageCode(text: string) {
  const waiting: { resolve: (c: ComponentType) => void; reject: (e: unknown) => void }[] = [];
  const load = vi.fn(
    () =>
      new Promise<ComponentType>((resolve, reject) => {
        waiting.push({ resolve, reject });
      }),
  );
  const Page = () => <p>{text}</p>;
  return {
    load,
    arrive: () => act(async () => waiting.shift()!.resolve(Page)),
    fail: () => act(async () => waiting.shift()!.reject(new Error("sin conexión con el programa"))),
  };
}

const route = (id: string, component: ComponentType): AppRoute => ({ id, label: id, icon: null, group: "principal", order: 0, component });

function Harness({ routes }: { routes: AppRoute[] }) {
  const { status } = usePreferences();
  if (status === "loading") return <p>splash</p>;
  return (
    <Suspense fallback={<p>splash</p>}>
      <Frame routes={routes} headerItems={[]} />
    </Suspense>
  );
}

const click = (testId: string) => act(async () => fireEvent.click(screen.getByTestId(testId)));

async function start(routes: AppRoute[], homePage: string) {
  installFakeShell({ get_app_preferences_cmd: () => ({ home_page: homePage }) });
  render(
    <PreferencesProvider>
      <Harness routes={routes} />
    </PreferencesProvider>,
  );
  await act(async () => {});
}

describe("pages whose code arrives with their first visit", () => {
  it("keep the splash until the start page is in, so the frame's first view comes whole", async () => {
    const library = pageCode("la biblioteca");
    await start([route("inicio", () => <p>la página de inicio</p>), route("biblioteca", lazyPage(library.load))], "biblioteca");
    expect(screen.getByText("splash")).toBeTruthy();
    expect(screen.queryByTestId("app-frame")).toBeNull();
    expect(screen.queryByText("Cargando…")).toBeNull();
    await library.arrive();
    expect(screen.getByTestId("page-biblioteca").textContent).toBe("la biblioteca");
    expect(screen.queryByText("splash")).toBeNull();
    expect(library.load).toHaveBeenCalledTimes(1);
  });

  it("leave the page on screen until the next one is in", async () => {
    const library = pageCode("la biblioteca");
    await start([route("inicio", () => <p>la página de inicio</p>), route("biblioteca", lazyPage(library.load))], "inicio");
    await click("nav-biblioteca");
    expect(screen.getByText("la página de inicio")).toBeTruthy();
    expect(screen.queryByText("Cargando…")).toBeNull();
    await library.arrive();
    expect(screen.getByTestId("page-biblioteca").textContent).toBe("la biblioteca");
  });

  it("say so in the page's place when the code cannot be loaded, and load it afresh on Reintentar", async () => {
    const library = pageCode("la biblioteca");
    await start([route("inicio", () => <p>la página de inicio</p>), route("biblioteca", lazyPage(library.load))], "inicio");
    await click("nav-biblioteca");
    await library.fail();
    expect(screen.getByRole("alert").textContent).toContain("No se pudo abrir esta página");
    expect(screen.getByRole("alert").textContent).toContain("sin conexión con el programa");
    expect(screen.getByTestId("app-frame")).toBeTruthy();
    await click("state-retry");
    expect(library.load).toHaveBeenCalledTimes(2);
    await library.arrive();
    expect(screen.getByTestId("page-biblioteca").textContent).toBe("la biblioteca");
    // Back and forth: the code is in, the page shows at once.
    await click("nav-inicio");
    await click("nav-biblioteca");
    expect(screen.getByTestId("page-biblioteca").textContent).toBe("la biblioteca");
    expect(library.load).toHaveBeenCalledTimes(2);
  });

  it("show the frame when the start page's code cannot be loaded, with the failure in the page's place", async () => {
    const library = pageCode("la biblioteca");
    await start([route("inicio", () => <p>la página de inicio</p>), route("biblioteca", lazyPage(library.load))], "biblioteca");
    await library.fail();
    expect(screen.getByTestId("app-frame")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("No se pudo abrir esta página");
    await click("state-retry");
    await library.arrive();
    expect(screen.getByTestId("page-biblioteca").textContent).toBe("la biblioteca");
  });

  it("are fetched all a moment after the first view, each once", async () => {
    vi.useFakeTimers();
    const pages = ["biblioteca", "ajustes", "tema"].map((id) => ({ id, code: pageCode(id) }));
    await start([route("inicio", () => <p>la página de inicio</p>), ...pages.map((p) => route(p.id, lazyPage(p.code.load)))], "inicio");
    expect(pages.every((p) => p.code.load.mock.calls.length === 0)).toBe(true);
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(pages.map((p) => p.code.load.mock.calls.length)).toEqual([1, 1, 1]);
    for (const p of pages) await p.code.arrive();
    await click("nav-ajustes");
    expect(screen.getByTestId("page-ajustes").textContent).toBe("ajustes");
  });
});
