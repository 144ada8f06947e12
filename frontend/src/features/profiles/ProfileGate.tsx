import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Button, Icon, Spinner } from "../../shared/ui";
import { profilesApi } from "./api";
import { Avatar } from "./Avatar";
import type { SwitchOutcome } from "./context";
import { CreateProfileDialog } from "./CreateProfileDialog";
import { DeleteProfileDialog } from "./DeleteProfileDialog";
import { PinDialog } from "./PinDialog";
import { describeProfileError, phaseLabel } from "./rules";
import type { DualState, ProfileCard } from "./types";
import { Brand } from "./Brand";

export interface ProfileGateProps {
  dual: DualState;
  /** The gate was opened by the user and may be left without choosing. */
  canClose: boolean;
  onClose: () => void;
  enter: (card: ProfileCard, pin?: string) => Promise<SwitchOutcome>;
  refresh: () => Promise<void>;
}

type Banner = { tone: "error" | "success"; text: string } | null;

function errorMessage(err: unknown): string {
  return describeProfileError(err instanceof Error ? err.message : String(err)).message;
}

/** The identity gate: who is listening. */
export function ProfileGate({ dual, canClose, onClose, enter, refresh }: ProfileGateProps) {
  const [pinFor, setPinFor] = useState<ProfileCard | null>(null);
  const [deleteFor, setDeleteFor] = useState<ProfileCard | null>(null);
  const [creating, setCreating] = useState(false);
  const [enteringId, setEnteringId] = useState<string | null>(null);
  const [guestBusy, setGuestBusy] = useState(false);
  const [ghostBusy, setGhostBusy] = useState(false);
  const [banner, setBanner] = useState<Banner>(null);
  const focusAfterRefresh = useRef<string | null>(null);
  const grid = useRef<HTMLUListElement>(null);

  const profiles = dual.profiles;
  const ghost = dual.ghostRecovery;
  const ghostTarget = ghost ? profiles.find((p) => p.id === ghost.targetProfileId) : undefined;
  const busy = enteringId !== null || guestBusy;

  useEffect(() => {
    const id = focusAfterRefresh.current;
    if (!id) return;
    const el = [...(grid.current?.querySelectorAll<HTMLElement>("[data-profile-id]") ?? [])].find((e) => e.dataset["profileId"] === id);
    if (el) {
      focusAfterRefresh.current = null;
      el.focus();
    }
  }, [profiles]);

  // The keyboard starts on the profile used last, so Enter goes straight back into it.
  useEffect(() => {
    const cards = [...(grid.current?.querySelectorAll<HTMLElement>(".pf-card") ?? [])];
    const last = profiles.find((p) => p.isLastActive);
    (cards.find((c) => last && c.dataset["profileId"] === last.id) ?? cards[0])?.focus();
    // Only when the gate opens, not on every refresh.
  }, []);

  const enterCard = async (card: ProfileCard) => {
    if (busy) return;
    setBanner(null);
    if (card.pinRequired) {
      setPinFor(card);
      return;
    }
    setEnteringId(card.id);
    const r = await enter(card);
    setEnteringId(null);
    if (r.ok || r.shown) return;
    const view = describeProfileError(r.error ?? "");
    // The list may be older than the profile's vault: the back-end asks for the PIN.
    if (view.kind === "pin_required") setPinFor(card);
    else setBanner({ tone: "error", text: view.message });
  };

  const enterAsGuest = async () => {
    if (busy) return;
    setBanner(null);
    setGuestBusy(true);
    try {
      const guest = await profilesApi.createGuest();
      const r = await enter(guest);
      if (!r.ok && !r.shown) {
        setBanner({ tone: "error", text: describeProfileError(r.error ?? "").message });
        await refresh();
      }
    } catch (err) {
      setBanner({ tone: "error", text: errorMessage(err) });
    } finally {
      setGuestBusy(false);
    }
  };

  const dismissGhost = async () => {
    setGhostBusy(true);
    try {
      await profilesApi.dismissGhostRecovery();
      await refresh();
    } catch (err) {
      setBanner({ tone: "error", text: errorMessage(err) });
    } finally {
      setGhostBusy(false);
    }
  };

  // Arrow keys walk the cards like a list of tiles.
  const onGridKey = (e: KeyboardEvent<HTMLUListElement>) => {
    if (!["ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) return;
    const cards = [...(grid.current?.querySelectorAll<HTMLElement>(".pf-card") ?? [])];
    const at = cards.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    e.preventDefault();
    const next =
      e.key === "Home" ? 0 : e.key === "End" ? cards.length - 1 : e.key === "ArrowRight" || e.key === "ArrowDown" ? at + 1 : at - 1;
    cards[(next + cards.length) % cards.length]?.focus();
  };

  return (
    <div
      className={canClose ? "pf-gate pf-gate-enter" : "pf-gate"}
      data-testid="identity-gate"
      onKeyDown={(e) => {
        // Dialogs take their own Escape; the gate itself closes only when it may be left.
        if (e.key === "Escape" && canClose && !creating && !pinFor && !deleteFor) onClose();
      }}
    >
      <div className="pf-gate-inner">
        <header className="pf-gate-top">
          <Brand />
          {canClose && (
            <Button variant="ghost" icon="x" onClick={onClose} data-testid="profile-gate-close">
              Volver
            </Button>
          )}
        </header>

        <div className="pf-gate-hero">
          <h1 className="pf-gate-title">¿Quién va a escuchar?</h1>
          <p className="pf-gate-lead">Cada perfil tiene su propia biblioteca, sus ajustes y su bóveda.</p>
        </div>

        {ghost && (
          <section className="pf-ghost" role="alert" data-testid="profile-ghost-notice">
            <span className="pf-ghost-icon" aria-hidden="true">
              <Icon name="history" size={20} />
            </span>
            <div className="pf-ghost-text">
              <p className="pf-ghost-title">Un cambio de perfil quedó a medias</p>
              <p>
                Vornix se cerró mientras entraba en{" "}
                <strong>{ghostTarget ? ghostTarget.displayName : "un perfil que ya no existe"}</strong> (última fase:{" "}
                {phaseLabel(ghost.lastPhase).toLowerCase()}). Vuelve a entrar para terminarlo o descarta el aviso.
              </p>
            </div>
            <div className="pf-ghost-actions">
              {ghostTarget && (
                <Button variant="primary" size="sm" onClick={() => void enterCard(ghostTarget)} disabled={busy} data-testid="profile-ghost-resume">
                  Entrar de nuevo
                </Button>
              )}
              <Button size="sm" onClick={() => void dismissGhost()} busy={ghostBusy} data-testid="profile-ghost-dismiss">
                Descartar
              </Button>
            </div>
          </section>
        )}

        {banner && (
          <p className={`pf-banner pf-banner-${banner.tone}`} role={banner.tone === "error" ? "alert" : "status"} data-testid={`profile-gate-${banner.tone}`}>
            <Icon name={banner.tone === "error" ? "alert" : "check"} size={16} />
            <span>{banner.text}</span>
            <button type="button" className="pf-banner-close" aria-label="Cerrar aviso" onClick={() => setBanner(null)}>
              <Icon name="x" size={14} />
            </button>
          </p>
        )}

        <ul className="pf-grid" ref={grid} onKeyDown={onGridKey} aria-label="Perfiles" data-testid="profile-list">
          {profiles.map((p) => {
            const guest = p.kind === "guest";
            const entering = enteringId === p.id;
            return (
              <li key={p.id} className="pf-card-wrap">
                <button
                  type="button"
                  className={`pf-card ${entering ? "is-busy" : ""}`}
                  data-profile-id={p.id}
                  data-testid={`profile-card-${p.slug}`}
                  aria-label={`Entrar en ${p.displayName}${p.pinRequired ? " (protegido con PIN)" : ""}`}
                  disabled={(busy && !entering) || p.broken}
                  aria-busy={entering || undefined}
                  onClick={() => void enterCard(p)}
                >
                  <span className="pf-card-avatar">
                    <Avatar name={p.displayName} color={p.accentColor} imageRef={p.avatarPath} size={88} />
                    {p.pinRequired && (
                      <span className="pf-lock" title="Protegido con PIN" data-testid={`profile-lock-${p.slug}`}>
                        <Icon name="lock" size={13} />
                      </span>
                    )}
                    {entering && (
                      <span className="pf-card-spinner">
                        <Spinner size={28} />
                      </span>
                    )}
                  </span>
                  <span className="pf-card-name">{p.displayName}</span>
                  <span className="pf-card-meta">
                    {p.broken ? "Perfil dañado" : guest ? "Invitado" : p.isLastActive ? "Último usado" : p.isPrimary ? "Principal" : p.pinRequired ? "Con PIN" : "\u00a0"}
                  </span>
                </button>
                <button
                  type="button"
                  className="pf-card-delete"
                  aria-label={`Borrar el perfil ${p.displayName}`}
                  title="Borrar perfil"
                  disabled={busy}
                  data-testid={`profile-delete-${p.slug}`}
                  onClick={() => setDeleteFor(p)}
                >
                  <Icon name="trash" size={15} />
                </button>
              </li>
            );
          })}
          <li className="pf-card-wrap">
            <button type="button" className="pf-card pf-card-add" onClick={() => setCreating(true)} disabled={busy} data-testid="profile-create-open">
              <span className="pf-add-disc" aria-hidden="true">
                <Icon name="plus" size={32} />
              </span>
              <span className="pf-card-name">Nuevo perfil</span>
              <span className="pf-card-meta">Con PIN opcional</span>
            </button>
          </li>
        </ul>

        {profiles.length === 0 && (
          <p className="pf-empty" data-testid="profile-empty">
            Aún no hay perfiles en este equipo. Crea el primero para separar tu música de la de los demás, o entra
            como invitado para escuchar sin dejar rastro.
          </p>
        )}

        <footer className="pf-gate-foot">
          <Button icon="user" onClick={() => void enterAsGuest()} busy={guestBusy} disabled={busy && !guestBusy} data-testid="profile-guest">
            Entrar como invitado
          </Button>
          <span className="pf-foot-hint">La sesión de invitado se borra al salir.</span>
        </footer>
      </div>

      {creating && (
        <CreateProfileDialog
          onCancel={() => setCreating(false)}
          onCreated={(card) => {
            setCreating(false);
            setBanner({ tone: "success", text: `Perfil «${card.displayName}» creado.` });
            focusAfterRefresh.current = card.id;
            void refresh();
          }}
        />
      )}
      {pinFor && (
        <PinDialog
          title={`Entrar en ${pinFor.displayName}`}
          description="Este perfil está protegido. Escribe su PIN para continuar."
          confirmLabel="Entrar"
          onCancel={() => setPinFor(null)}
          onSubmit={async (pin) => {
            const r = await enter(pinFor, pin);
            if (r.ok || r.shown) {
              setPinFor(null);
              return null;
            }
            return r.error ?? "El cambio de perfil falló.";
          }}
        />
      )}
      {deleteFor && (
        <DeleteProfileDialog
          profile={deleteFor}
          onCancel={() => setDeleteFor(null)}
          onDeleted={(d) => {
            setDeleteFor(null);
            setBanner({ tone: "success", text: `Perfil «${d.displayName}» borrado.` });
            void refresh();
          }}
        />
      )}
    </div>
  );
}
