/** A count with its noun in agreement: count(1, "pista", "pistas") is "1 pista", count(3, …) "3 pistas". */
export function count(n: number, one: string, many: string): string {
  return `${n.toLocaleString("es-ES")} ${n === 1 ? one : many}`;
}
