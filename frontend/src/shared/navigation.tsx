import { createContext, useContext } from "react";
import type { AppRoute } from "./extensions";

export interface NavigationApi {
  routes: AppRoute[];
  current: string;
  navigate(id: string): void;
}

export const NavigationContext = createContext<NavigationApi | null>(null);

export function useNavigation(): NavigationApi {
  const api = useContext(NavigationContext);
  if (!api) throw new Error("useNavigation fuera del marco de la aplicación");
  return api;
}
