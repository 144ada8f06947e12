// Small SVG charts that carry their figures as text, so what a bar says can be read (and checked) as
// written words, not only as a length.
export interface Bar {
  key: string;
  label: string;
  value: number;
  /** The figure written beside the bar. */
  figure: string;
  note?: string;
}

export function BarChart({ bars, testId, width = 520 }: { bars: Bar[]; testId: string; width?: number }) {
  const row = 26;
  const labelWidth = 120;
  const max = Math.max(1e-9, ...bars.map((b) => b.value));
  const barSpace = width - labelWidth - 150;
  return (
    <svg data-testid={testId} className="insights-chart" width={width} height={bars.length * row + 4} role="img">
      {bars.map((b, i) => {
        const w = Math.max(2, (b.value / max) * barSpace);
        const y = i * row + 2;
        return (
          <g key={b.key} data-testid={`${testId}-bar`} data-key={b.key}>
            <text x={0} y={y + 16} className="chart-label">
              {b.label}
            </text>
            <rect x={labelWidth} y={y + 4} width={w} height={row - 10} rx={3} className="chart-bar" />
            <text x={labelWidth + w + 6} y={y + 16} className="chart-figure" data-testid={`${testId}-figure`}>
              {b.figure}
              {b.note ? ` · ${b.note}` : ""}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

/** The twelve Camelot positions, each key shaded by its plays and labelled with them. */
const CAMELOT: Record<string, string> = {
  "Ab minor": "1A", "G# minor": "1A", B: "1B", "B major": "1B",
  "Eb minor": "2A", "D# minor": "2A", "F#": "2B", "F# major": "2B", Gb: "2B",
  "Bb minor": "3A", "A# minor": "3A", Db: "3B", "Db major": "3B", "C#": "3B",
  "F minor": "4A", Ab: "4B", "Ab major": "4B", "G#": "4B",
  "C minor": "5A", Eb: "5B", "Eb major": "5B", "D#": "5B",
  "G minor": "6A", Bb: "6B", "Bb major": "6B", "A#": "6B",
  "D minor": "7A", F: "7B", "F major": "7B",
  "A minor": "8A", Am: "8A", C: "8B", "C major": "8B",
  "E minor": "9A", Em: "9A", G: "9B", "G major": "9B",
  "B minor": "10A", Bm: "10A", D: "10B", "D major": "10B",
  "F# minor": "11A", "F#m": "11A", A: "11B", "A major": "11B",
  "C# minor": "12A", "C#m": "12A", E: "12B", "E major": "12B",
};

export function camelotCode(key: string): string | null {
  const k = key.trim();
  if (/^(1[0-2]|[1-9])[AB]$/i.test(k)) return k.toUpperCase();
  return CAMELOT[k] ?? null;
}

export function CamelotWheel({ keys, size = 260 }: { keys: { key: string; play_count: number }[]; size?: number }) {
  const plays = new Map<string, number>();
  for (const k of keys) {
    const code = camelotCode(k.key);
    if (code) plays.set(code, (plays.get(code) ?? 0) + k.play_count);
  }
  const max = Math.max(1, ...plays.values());
  const c = size / 2;
  const ring = (n: number, letter: "A" | "B") => {
    const r = letter === "B" ? c - 22 : c - 62;
    const a = ((n - 1) / 12) * 2 * Math.PI - Math.PI / 2;
    return { x: c + r * Math.cos(a), y: c + r * Math.sin(a) };
  };
  const cells = [];
  for (let n = 1; n <= 12; n++)
    for (const letter of ["A", "B"] as const) {
      const code = `${n}${letter}`;
      const count = plays.get(code) ?? 0;
      const { x, y } = ring(n, letter);
      cells.push(
        <g key={code} data-testid="camelot-cell" data-code={code} data-plays={count}>
          <circle cx={x} cy={y} r={17} className="camelot-cell" style={{ fillOpacity: 0.12 + (0.88 * count) / max }} />
          <text x={x} y={y - 2} textAnchor="middle" className="camelot-code">
            {code}
          </text>
          <text x={x} y={y + 10} textAnchor="middle" className="camelot-plays">
            {count}
          </text>
        </g>,
      );
    }
  return (
    <svg data-testid="camelot-wheel" width={size} height={size} role="img">
      {cells}
    </svg>
  );
}
