// The commands the page may send, each declared once by the module that uses it: an `api.ts` adds its
// entries to `Commands` by declaration merging,
//
//   declare module "../../shell/commands" {
//     interface Commands {
//       activate_dual_profile: { args: { profileId: string; pin?: string }; result: ProfileSummary };
//     }
//   }
//
// with the keys the back-end's handler takes and the shape of the record it answers. `invoke` and
// `useCommand` then take only the name: a misspelt name or a missing argument does not compile.

export interface Commands {}

/** What every entry of `Commands` declares. */
export interface CommandSpec {
  args: object;
  result: unknown;
}

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K] extends { args: infer A } ? A : never;
export type ResultOf<K extends CommandName> = Commands[K] extends { result: infer R } ? R : never;

/** The arguments after the name: optional when the command has no required key. */
export type ArgsParam<K extends CommandName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];
