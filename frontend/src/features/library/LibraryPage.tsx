// The library: tracks, albums, artists, playlists, import, health and the organiser, with the track panel
// beside them. The player bar belongs to the frame.
import { useCallback, useEffect, useState } from "react";
import { listen } from "../../shell/client";
import { useVaultTurn } from "../vault";
import { Segmented } from "../../shared/ui";
import { CleanTitlesTool } from "../cleaning";
import { DuplicatesView } from "../duplicates";
import { FILES_OPENED_EVENT } from "../desktop";
import { SENTINEL_SYNC_EVENT } from "../health";
import { IntelView, MetadataScan } from "../intel";
import type { Track } from "./api";
import { GridsView } from "./GridsView";
import { HealthView } from "./HealthView";
import { ImportView } from "./ImportView";
import { OrganizerView } from "./OrganizerView";
import { usePlayer } from "../player";
import { PlaylistsView } from "./PlaylistsView";
import { TrackPanel } from "./TrackPanel";
import { libraryTrackRequest } from "./trackRequest";
import { TracksView } from "./TracksView";
import { useWatchedPresses } from "./sameRowDoubleClick";
import "./library.css";

export type LibraryTab =
  | "pistas"
  | "albumes"
  | "artistas"
  | "listas"
  | "importar"
  | "salud"
  | "duplicados"
  | "informe"
  | "organizar"
  | "limpiar";

// The sections whose rows choose a track: the panel's place is kept there whether or not one is chosen, so that
// choosing one (the first press of a double click) leaves the rows under the pointer where they were.
const CHOOSING_TABS: ReadonlySet<LibraryTab> = new Set<LibraryTab>(["pistas", "albumes", "artistas", "listas", "salud"]);

const TABS: { value: LibraryTab; label: string }[] = [
  { value: "pistas", label: "Pistas" },
  { value: "albumes", label: "Álbumes" },
  { value: "artistas", label: "Artistas" },
  { value: "listas", label: "Listas" },
  { value: "importar", label: "Importar" },
  { value: "salud", label: "Salud" },
  { value: "duplicados", label: "Duplicados" },
  { value: "informe", label: "Informe" },
  { value: "organizar", label: "Organizar" },
  { value: "limpiar", label: "Limpiar títulos" },
];

/** Tracks sent from elsewhere (the search palette): shown in the panel, and played when asked. */
function TrackRequests({ onShow }: { onShow(track: Track): void }) {
  const player = usePlayer();
  libraryTrackRequest.useReceiver(({ track, play }) => {
    onShow(track);
    if (play) void player.play(track);
  });
  return null;
}

export function LibraryPage() {
  const [tab, setTab] = useState<LibraryTab>("pistas");
  const [selected, setSelected] = useState<Track | null>(null);
  const [refreshKey, setRefreshKey] = useState(0);
  const changed = useCallback(() => setRefreshKey((n) => n + 1), []);
  // The watcher reports a small batch one event per file and a large one once per kind of change (the folder the
  // files share, no track): the views reload once it has passed.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = listen(SENTINEL_SYNC_EVENT, () => {
      clearTimeout(timer);
      timer = setTimeout(changed, 250);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [changed]);
  // Files handed to the program are in the library once their opening is told: the lists show them at once.
  useEffect(() => listen(FILES_OPENED_EVENT, changed), [changed]);
  // Locking or unlocking the vault changes which tracks the library may show; the grids load anew too.
  const vaultTurn = useVaultTurn();
  useEffect(() => {
    if (vaultTurn > 0) changed();
  }, [vaultTurn, changed]);
  useWatchedPresses();
  const [listsKey, setListsKey] = useState(0);
  const listsChanged = useCallback(() => setListsKey((n) => n + 1), []);

  const onTrackChanged = (t: Track | null) => {
    setSelected(t);
    changed();
  };

  return (
    <>
      <TrackRequests
        onShow={(t) => {
          setTab("pistas");
          setSelected(t);
        }}
      />
      <div className="library" data-testid="library">
        <nav className="lib-tabs" aria-label="Secciones de la biblioteca">
          <Segmented label="Sección de la biblioteca" testId="library-tab" value={tab} options={TABS} onChange={setTab} />
        </nav>
        <div className="lib-body">
          <div className="lib-main">
            {tab === "pistas" && <TracksView selected={selected} onSelect={setSelected} refreshKey={refreshKey} onImported={changed} />}
            {tab === "albumes" && <GridsView key={`albums-${vaultTurn}`} kind="albums" onSelectTrack={setSelected} />}
            {tab === "artistas" && <GridsView key={`artists-${vaultTurn}`} kind="artists" onSelectTrack={setSelected} />}
            {tab === "listas" && <PlaylistsView onSelectTrack={setSelected} onListsChanged={listsChanged} />}
            {tab === "importar" && <ImportView onImported={changed} />}
            {tab === "salud" && <HealthView onChanged={changed} onSelectTrack={setSelected} />}
            {tab === "duplicados" && <DuplicatesView />}
            {tab === "informe" && (
              <div className="lib-stack">
                <IntelView onChanged={changed} />
                <MetadataScan onChanged={changed} />
              </div>
            )}
            {tab === "organizar" && <OrganizerView onChanged={changed} />}
            {tab === "limpiar" && <CleanTitlesTool onChanged={changed} />}
          </div>
          {selected ? (
            <TrackPanel track={selected} onChanged={onTrackChanged} playlistsKey={listsKey} />
          ) : (
            CHOOSING_TABS.has(tab) && (
              <aside className="track-panel is-empty" aria-label="Detalles de la pista" data-testid="track-panel-empty">
                <p className="lib-empty">Elige una pista para ver aquí sus detalles.</p>
              </aside>
            )
          )}
        </div>
      </div>
    </>
  );
}
