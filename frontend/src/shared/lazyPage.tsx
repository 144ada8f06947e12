import { use, type ComponentType } from "react";

/** A page whose code arrives with its first visit, or earlier through `preload`. */
export type LazyPage = ComponentType & {
  /** Starts loading the page's code (once; again after a failure) and settles when it is in. */
  preload: () => Promise<ComponentType>;
  /** True once the code is in: the page then renders without waiting. */
  isLoaded: () => boolean;
};

/**
 * A route's component, loaded on demand so that the start of the application evaluates only what its first
 * view shows. Until the code is in, the page suspends (the frame shows its loading state); a failed load
 * reaches the frame's error boundary and is tried afresh on the next render.
 */
export function lazyPage(load: () => Promise<ComponentType>): LazyPage {
  let loaded: ComponentType | null = null;
  let pending: Promise<ComponentType> | null = null;
  const preload = () => {
    pending ??= load().then(
      (component) => (loaded = component),
      (err: unknown) => {
        pending = null;
        throw err;
      },
    );
    return pending;
  };
  function Page() {
    const Component = loaded ?? use(preload());
    return <Component />;
  }
  return Object.assign(Page, { preload, isLoaded: () => loaded !== null });
}

/** The route's component as a lazy page, or null for one that is part of the application's own code. */
export function asLazyPage(component: ComponentType): LazyPage | null {
  return "preload" in component && typeof component.preload === "function" ? (component as LazyPage) : null;
}
