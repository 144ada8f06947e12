// The library's filters: favourites, unlistened, format, year, genre group (or any genre text), tempo
// range and key. Empty fields filter nothing.
import { Button, Select, TextInput } from "../../shared/ui";
import { GENRE_GROUPS, NO_FILTERS, filtersActive, type LibraryFilters, type SourceFormat } from "./workers/filter";

const FORMATS: { value: SourceFormat | ""; label: string }[] = [
  { value: "", label: "Todos los formatos" },
  { value: "youtube", label: "YouTube" },
  { value: "flac", label: "FLAC" },
  { value: "mp3", label: "MP3" },
  { value: "other", label: "Otros" },
];

function whole(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function LibraryFilterBar({ value, onChange }: { value: LibraryFilters; onChange(next: LibraryFilters): void }) {
  const set = (patch: Partial<LibraryFilters>) => onChange({ ...value, ...patch });
  return (
    <div className="lib-filters" role="group" aria-label="Filtros de la biblioteca" data-testid="library-filters">
      <label className="lib-filter-check">
        <input type="checkbox" checked={value.favorites} onChange={(e) => set({ favorites: e.target.checked })} />
        Favoritas
      </label>
      <label className="lib-filter-check">
        <input type="checkbox" checked={value.unlistened} onChange={(e) => set({ unlistened: e.target.checked })} />
        Sin escuchar
      </label>
      <Select
        aria-label="Formato"
        value={value.format}
        options={FORMATS}
        onChange={(e) => set({ format: e.target.value as SourceFormat | "" })}
      />
      <TextInput
        aria-label="Año"
        placeholder="Año"
        inputMode="numeric"
        size={5}
        value={value.year ?? ""}
        onChange={(e) => set({ year: whole(e.target.value) || null })}
      />
      <TextInput
        aria-label="Género"
        placeholder="Género"
        list="lib-genre-groups"
        value={value.genre}
        onChange={(e) => set({ genre: e.target.value })}
      />
      <datalist id="lib-genre-groups">
        {Object.keys(GENRE_GROUPS).map((g) => (
          <option key={g} value={g} />
        ))}
      </datalist>
      <TextInput
        aria-label="BPM mínimo"
        placeholder="BPM mín."
        inputMode="numeric"
        size={5}
        value={value.bpmMin || ""}
        onChange={(e) => set({ bpmMin: whole(e.target.value) })}
      />
      <TextInput
        aria-label="BPM máximo"
        placeholder="BPM máx."
        inputMode="numeric"
        size={5}
        value={value.bpmMax || ""}
        onChange={(e) => set({ bpmMax: whole(e.target.value) })}
      />
      <TextInput
        aria-label="Tono"
        placeholder="Tono (8A, Am…)"
        size={8}
        value={value.musicalKey}
        onChange={(e) => set({ musicalKey: e.target.value })}
      />
      {filtersActive(value) && (
        <Button size="sm" variant="ghost" onClick={() => onChange(NO_FILTERS)}>
          Quitar filtros
        </Button>
      )}
    </div>
  );
}
