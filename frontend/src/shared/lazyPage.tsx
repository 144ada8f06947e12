import { use, type ComponentType } from "react";

/** A page whose code arrives with its first visit, or earlier through `preload`. */
export type LazyPage = ComponentType & {
  /** Starts loading the page's code (once) and settles when it is in, or with the load's failure. */
  preload: () => Promise<ComponentType>;
  /** Forgets a failed load, so that the next render or preload loads afresh. */
  retry: () => void;
  /** Settles once the first load has ended, either way: what a view may wait for without failing with it. */
  settled: () => Promise<void>;
};

// Marked the way React reads a settled promise, so that `use` of one already settled does not suspend.
function marked<T>(promise: Promise<T>): Promise<T> {
  const current: Promise<T> = promise.then(
    (value) => {
      Object.assign(current, { status: "fulfilled", value });
      return value;
    },
    (err: unknown) => {
      Object.assign(current, { status: "rejected", reason: err });
      throw err;
    },
  );
  return current;
}

/**
 * A route's component, loaded on demand so that the start of the application evaluates only what its first
 * view shows. Until the code is in, the page suspends (the frame shows its loading state); a failed load
 * reaches the frame's error boundary, and `retry` lets the next render try again.
 */
export function lazyPage(load: () => Promise<ComponentType>): LazyPage {
  let pending: Promise<ComponentType> | null = null;
  let ended: Promise<void> | null = null;
  const preload = () => (pending ??= marked(load()));
  const settled = () =>
    (ended ??= marked(
      preload().then(
        () => undefined,
        () => undefined,
      ),
    ));
  function Page() {
    const Component = use(preload());
    return <Component />;
  }
  const retry = () => {
    if ((pending as { status?: string } | null)?.status === "rejected") pending = null;
  };
  return Object.assign(Page, { preload, retry, settled });
}

/** The route's component as a lazy page, or null for one that is part of the application's own code. */
export function asLazyPage(component: ComponentType): LazyPage | null {
  return "preload" in component && typeof component.preload === "function" ? (component as LazyPage) : null;
}
