// The search palette: settings, quick commands and tracks while one types, walked and chosen by keyboard alone.
// Enter opens a setting's section, runs a command or plays a track; Shift+Enter shows a track in the library
// without playing it.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { invoke } from "../../shell/client";
import { useNavigation } from "../../shared/navigation";
import { describeError, useNotices } from "../../shared/notices";
import { usePreferences } from "../../shared/preferences";
import { Dialog } from "../../shared/ui";
import { libraryTrackRequest } from "../library";
import { playerCommandRequest } from "../player";
import { settingsSectionRequest } from "../settings";
import type { GlobalSearchHit, GlobalSearchResponse } from "./api";
import { latestGate, latestOnly } from "./latest";
import {
  LIMITS,
  PLAYER_COMMANDS,
  QUICK_VOLUME,
  RUNNABLE_COMMANDS,
  actionHint,
  flatHits,
  groupHits,
  moveActive,
  notBuiltText,
  searchLang,
  type PaletteKey,
} from "./model";

const MOVE_KEYS = new Set<string>(["ArrowDown", "ArrowUp", "PageDown", "PageUp"]);

type Status = { kind: "idle" } | { kind: "busy" } | { kind: "done"; elapsedMs: number } | { kind: "error"; message: string };

export function SearchPalette({ onClose, initial = "" }: { onClose(): void; initial?: string }) {
  const nav = useNavigation();
  const notices = useNotices();
  const { prefs, save } = usePreferences();
  const lang = searchLang(prefs.language);
  const [query, setQuery] = useState(initial);
  const [answer, setAnswer] = useState<GlobalSearchResponse | null>(null);
  const [status, setStatus] = useState<Status>({ kind: "idle" });
  const [active, setActive] = useState(-1);
  const gate = useMemo(latestGate, []);
  const listId = useId();
  const optionId = (i: number) => `${listId}-o${i}`;
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const q = query.trim();
    if (!q) {
      gate.cancel();
      setAnswer(null);
      setActive(-1);
      setStatus({ kind: "idle" });
      return;
    }
    setStatus({ kind: "busy" });
    // Asked at once on every key: the library answers within a frame, and the gate keeps an older answer from
    // replacing a newer one.
    void latestOnly(gate, () => invoke("global_search_cmd", { query: q, lang, ...LIMITS })).then((out) => {
      if (out.stale) return;
      if ("error" in out) {
        setAnswer(null);
        setActive(-1);
        setStatus({ kind: "error", message: describeError(out.error) });
        return;
      }
      setAnswer(out.value);
      setActive(out.value.results.length > 0 ? 0 : -1);
      setStatus({ kind: "done", elapsedMs: out.value.elapsedMs });
    });
  }, [query, lang, gate]);

  // Closing drops whatever is still on its way.
  useEffect(() => () => gate.cancel(), [gate]);

  const groups = useMemo(() => groupHits(answer?.results ?? []), [answer]);
  const hits = useMemo(() => flatHits(groups), [groups]);

  // The active hit stays in view while the keyboard walks a long answer.
  useEffect(() => {
    if (active >= 0) listRef.current?.querySelector(`[data-pos="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const runCommand = async (hit: GlobalSearchHit) => {
    if (hit.id === "openSettings") {
      settingsSectionRequest.send(null);
      nav.navigate("ajustes");
      return;
    }
    const player = PLAYER_COMMANDS[hit.id];
    if (player) {
      playerCommandRequest.send({ kind: player });
      return;
    }
    const volume = QUICK_VOLUME[hit.id];
    if (volume !== undefined) {
      playerCommandRequest.send({ kind: "volume", value: volume });
      try {
        await save({ volume });
        notices.notify({ kind: "success", title: `Volumen al ${Math.round(volume * 100)} %` });
      } catch (err) {
        notices.reportError(err, "No se pudo cambiar el volumen");
      }
      return;
    }
    notices.notify({ kind: "info", title: notBuiltText(hit.title) });
  };

  const choose = (hit: GlobalSearchHit | undefined, showOnly: boolean) => {
    if (!hit) return;
    onClose();
    switch (hit.kind) {
      case "setting":
        settingsSectionRequest.send(hit.section);
        nav.navigate("ajustes");
        break;
      case "command":
        void runCommand(hit);
        break;
      case "track":
        if (!hit.track) return;
        libraryTrackRequest.send({ track: hit.track, play: !showOnly });
        nav.navigate("biblioteca");
        break;
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (MOVE_KEYS.has(e.key) || ((e.key === "Home" || e.key === "End") && e.ctrlKey)) {
      e.preventDefault();
      setActive((a) => moveActive(groups, a, e.key as PaletteKey));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(hits[active], e.shiftKey);
    }
  };

  let position = -1;
  return (
    <Dialog title="Buscar en Vornix" size="lg" testId="search-palette" onClose={onClose}>
      <div className="sp">
        <input
          className="input sp-input"
          type="search"
          role="combobox"
          aria-label="Buscar ajustes, comandos y pistas"
          aria-expanded={hits.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={active >= 0 ? optionId(active) : undefined}
          placeholder="Ajustes, comandos, pistas…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKeyDown}
          data-autofocus
          autoComplete="off"
          spellCheck={false}
          data-testid="search-input"
        />
        <p className="sp-status" role="status" data-testid="search-status">
          {status.kind === "busy" && "Buscando…"}
          {status.kind === "done" &&
            (hits.length === 0 ? "Sin resultados." : `${hits.length} ${hits.length === 1 ? "resultado" : "resultados"} · ${status.elapsedMs} ms`)}
          {status.kind === "idle" && "Escribe para buscar. ↑↓ para moverte, Intro para abrir, Mayús+Intro muestra una pista en la biblioteca."}
        </p>
        {status.kind === "error" && (
          <p className="sp-error" role="alert" data-testid="search-error">
            {status.message}
          </p>
        )}
        <div id={listId} ref={listRef} className="sp-list" role="listbox" aria-label="Resultados" data-testid="search-results">
          {groups.map((g) => (
            <div key={g.kind} role="group" aria-label={g.label} className="sp-group" data-testid={`search-group-${g.kind}`}>
              <div className="sp-group-label" aria-hidden="true">
                {g.label}
              </div>
              {g.hits.map((hit) => {
                position += 1;
                const i = position;
                const runnable = hit.kind !== "command" || RUNNABLE_COMMANDS.has(hit.id);
                return (
                  <div
                    key={`${hit.kind}:${hit.id}`}
                    id={optionId(i)}
                    role="option"
                    aria-selected={i === active}
                    className={`sp-option${i === active ? " is-active" : ""}`}
                    data-testid="search-hit"
                    data-pos={i}
                    data-kind={hit.kind}
                    data-id={hit.id}
                    onMouseMove={() => setActive(i)}
                    onClick={(e) => choose(hit, e.shiftKey)}
                  >
                    <span className="sp-option-text">
                      <span className="sp-title">{hit.title}</span>
                      {hit.subtitle && <span className="sp-sub">{hit.subtitle}</span>}
                    </span>
                    <span className="sp-hint">{actionHint(hit, runnable)}</span>
                  </div>
                );
              })}
            </div>
          ))}
        </div>
      </div>
    </Dialog>
  );
}
