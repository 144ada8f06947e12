// «Fondos»: the saved wallpapers (pictures, GIFs, videos); add from a file, a link or a cut-out; activate,
// remove, clear. The active one shows behind the application.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useNotices } from "../../shared/notices";
import { Button, Card, EmptyState, TextInput } from "../../shared/ui";
import { appearanceApi, type WallpaperEntry } from "./api";
import { wallpaperUrl } from "./Backdrop";
import { measure, toPngBytes } from "./media";
import { announceWallpaperChange } from "./store";
import "./appearance.css";

async function saveBytes(bytes: Uint8Array, mediaType?: "image"): Promise<WallpaperEntry> {
  const m = await measure(bytes);
  return appearanceApi.saveWallpaper({
    imageBytes: Array.from(bytes),
    width: m.width,
    height: m.height,
    palette: m.palette,
    mediaType: mediaType ?? m.mediaType,
  });
}

function Tile({ entry, active, onChanged }: { entry: WallpaperEntry; active: boolean; onChanged: () => void }) {
  const { reportError } = useNotices();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    void wallpaperUrl(entry.path).then((u) => alive && setUrl(u));
    return () => {
      alive = false;
    };
  }, [entry.path]);
  const act = async (what: () => Promise<unknown>, title: string) => {
    try {
      await what();
      onChanged();
    } catch (err) {
      reportError(err, title);
    }
  };
  return (
    <div className={`wallpaper-tile${active ? " is-active" : ""}`} data-testid={`wallpaper-item-${entry.id}`}>
      {url && (entry.media_type === "video" ? <video src={url} muted loop autoPlay playsInline /> : <img src={url} alt="" />)}
      <div className="wallpaper-swatches">
        {entry.palette.slice(0, 5).map((c) => (
          <span key={c} style={{ background: /^#[0-9a-f]{6}$/i.test(c) ? c : "transparent" }} />
        ))}
      </div>
      <small className="muted">
        {entry.width} × {entry.height} · {entry.media_type}
      </small>
      <div className="appearance-row">
        {!active && (
          <Button size="sm" icon="check" onClick={() => void act(() => appearanceApi.activateWallpaper(entry.path), "No se pudo activar el fondo")} data-testid={`wallpaper-activate-${entry.id}`}>
            Usar
          </Button>
        )}
        <Button size="sm" variant="ghost" icon="trash" onClick={() => void act(() => appearanceApi.removeWallpaper(entry.id), "No se pudo quitar el fondo")} data-testid={`wallpaper-remove-${entry.id}`}>
          Quitar
        </Button>
      </div>
    </div>
  );
}

export function WallpaperPage() {
  const { reportError } = useNotices();
  const [entries, setEntries] = useState<WallpaperEntry[] | null>(null);
  const [active, setActive] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState<"link" | "file" | "cut" | null>(null);

  const reload = useCallback(async () => {
    try {
      const [list, current] = await Promise.all([appearanceApi.wallpaperHistory(), appearanceApi.wallpaperPath()]);
      setEntries(list);
      setActive(current);
    } catch (err) {
      reportError(err, "No se pudieron leer los fondos");
      setEntries([]);
    }
  }, [reportError]);
  useEffect(() => void reload(), [reload]);
  const changed = () => {
    announceWallpaperChange();
    void reload();
  };

  const run = async (kind: "link" | "file" | "cut", work: () => Promise<unknown>, title: string) => {
    setBusy(kind);
    try {
      await work();
      changed();
    } catch (err) {
      reportError(err, title);
    } finally {
      setBusy(null);
    }
  };
  const fromLink = (e: FormEvent) => {
    e.preventDefault();
    void run(
      "link",
      async () => {
        await saveBytes(Uint8Array.from(await appearanceApi.fetchWallpaper(url.trim())));
        setUrl("");
      },
      "No se pudo descargar el fondo",
    );
  };
  const fromFile = (file: File | undefined, cut: boolean) => {
    if (!file) return;
    void run(
      cut ? "cut" : "file",
      async () => {
        const bytes = new Uint8Array(await file.arrayBuffer());
        if (!cut) return saveBytes(bytes);
        const png = await toPngBytes(bytes);
        return saveBytes(Uint8Array.from(await appearanceApi.removeBackground(Array.from(png))), "image");
      },
      cut ? "No se pudo recortar el fondo" : "No se pudo guardar el fondo",
    );
  };

  return (
    <div className="page" data-testid="wallpaper-page">
      <Card title="Añadir fondo" icon="image">
        <form className="appearance-row" onSubmit={fromLink}>
          <TextInput value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://…/fondo.jpg" aria-label="Enlace del fondo" data-testid="wallpaper-url" />
          <Button type="submit" variant="primary" icon="download" busy={busy === "link"} disabled={!url.trim()} data-testid="wallpaper-fetch">
            Descargar
          </Button>
        </form>
        <div className="appearance-row">
          <label className="btn btn-secondary">
            Desde un archivo
            <input type="file" hidden accept="image/*,video/mp4,video/webm" onChange={(e) => fromFile(e.target.files?.[0], false)} data-testid="wallpaper-file" />
          </label>
          <label className="btn btn-secondary">
            Recortar figura
            <input type="file" hidden accept="image/*" onChange={(e) => fromFile(e.target.files?.[0], true)} data-testid="wallpaper-cut" />
          </label>
          <Button variant="ghost" icon="x" disabled={!active} onClick={() => void run("file", () => appearanceApi.clearWallpaper(), "No se pudo quitar el fondo")} data-testid="wallpaper-clear">
            Quitar fondo activo
          </Button>
        </div>
      </Card>
      <Card title="Galería" icon="layout">
        {entries === null ? null : entries.length === 0 ? (
          <EmptyState icon="image" title="Sin fondos">Añade una imagen, un GIF o un video.</EmptyState>
        ) : (
          <div className="wallpaper-gallery">
            {entries.map((e) => (
              <Tile key={e.id} entry={e} active={e.path === active} onChanged={changed} />
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
