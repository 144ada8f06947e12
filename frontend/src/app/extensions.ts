import type { AppExtension, AppRoute } from "../shared/extensions";

type ExtensionModule = { default?: AppExtension };

/** Every feature's extension file, found at build time; a feature without one contributes nothing. */
export function discoverExtensions(): AppExtension[] {
  const modules = import.meta.glob<ExtensionModule>("../features/*/extension.{ts,tsx}", { eager: true });
  return Object.keys(modules)
    .sort()
    .map((key) => modules[key]?.default)
    .filter((ext): ext is AppExtension => !!ext);
}

export function mergeRoutes(base: AppRoute[], extensions: AppExtension[]): AppRoute[] {
  const byId = new Map<string, AppRoute>();
  for (const r of [...base, ...extensions.flatMap((e) => e.routes ?? [])]) {
    if (!byId.has(r.id)) byId.set(r.id, r);
  }
  return [...byId.values()];
}
