import { Icon } from "../../shared/ui";

/** The application's mark and name, as the full-window profile views show it. */
export function Brand({ large = false }: { large?: boolean }) {
  return (
    <span className={large ? "pf-brand pf-brand-lg" : "pf-brand"}>
      <span className="pf-brand-mark" aria-hidden="true">
        <Icon name="music" size={large ? 22 : 18} />
      </span>
      Vornix
    </span>
  );
}
