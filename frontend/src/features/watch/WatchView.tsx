// Watched playlists: each one's label, link, last poll, jobs queued and last error; adding, removing and
// polling them (one or all, with what the poll found), and the scheduler's switch and interval.
import { useCallback, useEffect, useId, useState, type FormEvent } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, Card, ErrorState, Field, LoadingState, Switch, TextInput } from "../../shared/ui";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import type { PlaylistWatchScheduler, WatchedPlaylist } from "./api";
import { MAX_INTERVAL, MIN_INTERVAL, boundInterval, formatStamp, newWatchedPlaylist, pollOutcome, summaryOutcome } from "./model";
import "./watch.css";

type Outcome = { text: string; failed: boolean };

export function WatchView() {
  const notices = useNotices();
  const [items, setItems] = useState<WatchedPlaylist[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [label, setLabel] = useState("");
  const [url, setUrl] = useState("");
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({});
  const [summary, setSummary] = useState<Outcome | null>(null);
  const [removing, setRemoving] = useState<WatchedPlaylist | null>(null);
  // A run of all polls stamps the scheduler's last run: its card reads it again.
  const [runs, setRuns] = useState(0);

  const reload = useCallback(async () => {
    try {
      setItems(await invoke("get_watched_playlists_cmd"));
      setLoadError(null);
    } catch (err) {
      setLoadError(describeError(err));
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  // The list is read again just before it is replaced, so polls that ended meanwhile keep their outcome.
  const replaceList = async (change: (fresh: WatchedPlaylist[]) => WatchedPlaylist[]) => {
    const fresh = await invoke("get_watched_playlists_cmd");
    await invoke("set_watched_playlists_cmd", { items: change(fresh) });
    await reload();
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const record = newWatchedPlaylist(label, url);
    if (typeof record === "string") return setFormError(record);
    setFormError(null);
    setBusy("add");
    try {
      await replaceList((fresh) => [...fresh, record]);
      setLabel("");
      setUrl("");
      notices.notify({ kind: "success", title: `«${record.label}» vigilada` });
    } catch (err) {
      setFormError(describeError(err));
    } finally {
      setBusy(null);
    }
  };

  const remove = async (p: WatchedPlaylist) => {
    setBusy(`remove:${p.id}`);
    try {
      await replaceList((fresh) => fresh.filter((x) => x.id !== p.id));
      setRemoving(null);
    } catch (err) {
      notices.reportError(err, "No se pudo quitar la lista");
    } finally {
      setBusy(null);
    }
  };

  const pollOne = async (p: WatchedPlaylist) => {
    setBusy(`poll:${p.id}`);
    try {
      const r = await invoke("poll_watched_playlist_cmd", { playlistId: p.id });
      setOutcomes((o) => ({ ...o, [p.id]: { text: pollOutcome(r), failed: false } }));
    } catch (err) {
      setOutcomes((o) => ({ ...o, [p.id]: { text: describeError(err), failed: true } }));
    } finally {
      setBusy(null);
      await reload();
    }
  };

  const pollAll = async () => {
    setBusy("poll-all");
    try {
      const s = await invoke("poll_all_watched_playlists_cmd");
      setSummary({ text: summaryOutcome(s), failed: false });
      setOutcomes((o) => {
        const next = { ...o };
        for (const r of s.playlists) next[r.playlistId] = { text: pollOutcome(r), failed: r.error !== undefined };
        return next;
      });
    } catch (err) {
      setSummary({ text: describeError(err), failed: true });
    } finally {
      setBusy(null);
      setRuns((n) => n + 1);
      await reload();
    }
  };

  return (
    <div className="page watch" data-testid="watch-view">
      <SchedulerCard runs={runs} />
      <Card
        title="Listas vigiladas"
        icon="eye"
        actions={
          <Button icon="refresh" busy={busy === "poll-all"} disabled={busy !== null || !items?.length} onClick={() => void pollAll()} data-testid="watch-poll-all">
            Comprobar todas
          </Button>
        }
      >
        {summary && (
          <p className={summary.failed ? "lib-warn" : "watch-summary"} role="status" data-testid="watch-summary">
            {summary.text}
          </p>
        )}
        {loadError ? (
          <ErrorState message={loadError} compact onRetry={() => void reload()} />
        ) : !items ? (
          <LoadingState compact />
        ) : items.length === 0 ? (
          <p className="lib-empty">Todavía no vigilas ninguna lista. Añade el enlace de una lista de reproducción y sus nuevas pistas se descargarán solas.</p>
        ) : (
          <table className="lib-table watch-table" aria-label="Listas vigiladas" data-testid="watch-table">
            <thead>
              <tr>
                <th scope="col">Nombre</th>
                <th scope="col">Enlace</th>
                <th scope="col">Última comprobación</th>
                <th scope="col">En cola</th>
                <th scope="col">Último error</th>
                <th scope="col">Acciones</th>
              </tr>
            </thead>
            <tbody>
              {items.map((p, i) => {
                const outcome = outcomes[p.id];
                return (
                  <tr key={`${p.id}-${i}`} data-testid="watch-row" data-id={p.id}>
                    <th scope="row" data-testid="watch-label">
                      {p.label}
                    </th>
                    <td className="watch-url" data-testid="watch-url">
                      {p.url}
                    </td>
                    <td data-testid="watch-last-poll">{formatStamp(p.lastPolledAt)}</td>
                    <td data-testid="watch-queued">{p.lastQueued}</td>
                    <td className={p.lastError !== undefined ? "lib-warn" : undefined} data-testid="watch-last-error">
                      {p.lastError !== undefined ? p.lastError || "Error sin detalles" : "—"}
                    </td>
                    <td className="lib-row-actions">
                      <Button size="sm" icon="refresh" busy={busy === `poll:${p.id}`} disabled={busy !== null} onClick={() => void pollOne(p)} aria-label={`Comprobar ${p.label}`} data-testid="watch-poll">
                        Comprobar
                      </Button>
                      <Button size="sm" icon="trash" variant="ghost" disabled={busy !== null} onClick={() => setRemoving(p)} aria-label={`Quitar ${p.label}`} data-testid="watch-remove">
                        Quitar
                      </Button>
                      {outcome && (
                        <span className={`watch-outcome${outcome.failed ? " lib-warn" : ""}`} role="status" data-testid="watch-outcome">
                          {outcome.text}
                        </span>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        <form className="watch-add" onSubmit={(e) => void add(e)} aria-label="Vigilar una lista" data-testid="watch-add" noValidate>
          <TextInput placeholder="Nombre" aria-label="Nombre de la lista" value={label} onChange={(e) => setLabel(e.target.value)} data-testid="watch-add-label" />
          <TextInput
            type="url"
            placeholder="https://…"
            aria-label="Enlace de la lista"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            data-testid="watch-add-url"
          />
          <Button type="submit" icon="plus" variant="primary" busy={busy === "add"} disabled={busy !== null} data-testid="watch-add-submit">
            Vigilar
          </Button>
        </form>
        {formError && (
          <p className="lib-warn" role="alert" data-testid="watch-add-error">
            {formError}
          </p>
        )}
      </Card>
      {removing && (
        <ConfirmDialog
          title="¿Dejar de vigilar la lista?"
          confirmLabel="Quitar"
          testId="confirm-remove-watch"
          danger
          busy={busy === `remove:${removing.id}`}
          onCancel={() => setRemoving(null)}
          onConfirm={() => void remove(removing)}
        >
          <p>«{removing.label}» dejará de comprobarse. Las pistas ya descargadas siguen en la biblioteca.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function SchedulerCard({ runs }: { runs: number }) {
  const notices = useNotices();
  const id = useId();
  const [stored, setStored] = useState<PlaylistWatchScheduler | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    try {
      const s = await invoke("get_playlist_watch_scheduler_cmd");
      setStored(s);
      setTyped(String(s.intervalMin));
    } catch (err) {
      setError(describeError(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load, runs]);

  const save = async (enabled: boolean, text: string) => {
    const intervalMin = boundInterval(text);
    if (intervalMin === null) return setError(`Escribe un número de minutos entre ${MIN_INTERVAL} y ${MAX_INTERVAL}.`);
    setError(null);
    setSaving(true);
    try {
      await invoke("set_playlist_watch_scheduler_cmd", { enabled, intervalMin });
      await load();
      notices.notify({ kind: "success", title: "Comprobación automática guardada" });
    } catch (err) {
      setError(describeError(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card title="Comprobación automática" icon="history">
      {!stored ? (
        error ? <ErrorState message={error} compact onRetry={() => void load()} /> : <LoadingState compact />
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save(stored.enabled, typed);
          }}
          aria-label="Comprobación automática"
          data-testid="watch-scheduler"
          // The bounds are applied on saving (a typed 3 is stored as 5), not refused by the browser.
          noValidate
        >
          <Switch
            label="Comprobar las listas vigiladas periódicamente"
            checked={stored.enabled}
            disabled={saving}
            onChange={(on) => void save(on, typed)}
            testId="watch-scheduler-enabled"
          />
          <Field label="Cada cuántos minutos" hint={`Entre ${MIN_INTERVAL} y ${MAX_INTERVAL} minutos (un día).`} htmlFor={id}>
            <span className="watch-interval">
              <TextInput
                id={id}
                type="number"
                inputMode="numeric"
                min={MIN_INTERVAL}
                max={MAX_INTERVAL}
                step={1}
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
                data-testid="watch-scheduler-interval"
              />
              <Button type="submit" busy={saving} data-testid="watch-scheduler-save">
                Guardar
              </Button>
            </span>
          </Field>
          <p className="lib-faint" data-testid="watch-scheduler-last-run">
            Última comprobación de todas: {formatStamp(stored.lastRunAt)}
          </p>
          {error && (
            <p className="lib-warn" role="alert" data-testid="watch-scheduler-error">
              {error}
            </p>
          )}
        </form>
      )}
    </Card>
  );
}
