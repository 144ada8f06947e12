import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useNavigation } from "../../shared/navigation";
import { useNotices } from "../../shared/notices";
import { Icon } from "../../shared/ui";
import { Avatar } from "./Avatar";
import { useIdentity } from "./context";
import "./profiles.css";

export const PROFILE_ROUTE = "perfil";

/** The header's profile control: who is active, their page, and the way back to the gate. */
export function ProfileMenu() {
  const identity = useIdentity();
  const nav = useNavigation();
  const { reportError } = useNotices();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    root.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  // Without a readable profile state there is nothing to show or switch.
  if (!identity?.dual) return null;
  const session = identity.session;
  const card = session ? identity.dual?.profiles.find((p) => p.id === session.profileId) : undefined;
  const name = session ? session.displayName : "Sin perfil";

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(root.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  const switchProfile = async () => {
    setOpen(false);
    const r = await identity.openGate();
    if (!r.ok && !r.shown) reportError(r.error, "No se pudo cerrar la sesión del perfil");
  };

  return (
    <div className="pf-menu" ref={root} onKeyDown={onMenuKey}>
      <button
        ref={trigger}
        type="button"
        className="pf-menu-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        data-testid="profile-menu"
      >
        <Avatar name={session ? name : "?"} color={session?.accentColor ?? "#64748b"} imageRef={card?.avatarPath} size={26} />
        <span className="pf-menu-name">{name}</span>
        <Icon name="down" size={14} />
      </button>
      {open && (
        <div className="pf-menu-list" role="menu" aria-label="Perfil">
          <button
            type="button"
            role="menuitem"
            className="pf-menu-item"
            onClick={() => {
              close();
              nav.navigate(PROFILE_ROUTE);
            }}
            data-testid="profile-menu-page"
          >
            <Icon name="user" size={16} />
            Mi perfil
          </button>
          <button type="button" role="menuitem" className="pf-menu-item" onClick={() => void switchProfile()} data-testid="profile-menu-switch">
            <Icon name="users" size={16} />
            {session ? "Cambiar de perfil" : "Perfiles"}
          </button>
        </div>
      )}
    </div>
  );
}
