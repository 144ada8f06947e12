// @vitest-environment node
// The check of the page's command declarations, on small programs: each case declares commands the way an api.ts
// does and names the lines the check must print for a table that reads `table`.
import { describe, expect, it } from "vitest";
import ts from "typescript";
import { checkCommands, commandsOf } from "./check_commands.mjs";

const root = "/page";
const commandsPath = `${root}/src/shell/commands.ts`;
const shellSource = `export interface Commands {}\nexport type NoArgs = Record<string, never>;\n`;

/** A program of the shell's commands.ts and one feature's api.ts holding `declarations`. */
function programOf(declarations) {
  const files = new Map([
    [commandsPath, shellSource],
    [
      `${root}/src/features/x/api.ts`,
      `import type { NoArgs } from "../../shell/commands";\n` +
        `declare module "../../shell/commands" {\n  interface Commands {\n${declarations}\n  }\n}\nexport {};\n`,
    ],
  ]);
  const options = { strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler, lib: ["lib.es2022.d.ts"] };
  const host = ts.createCompilerHost(options);
  const base = { getSourceFile: host.getSourceFile, fileExists: host.fileExists, readFile: host.readFile };
  host.fileExists = (f) => files.has(f) || base.fileExists(f);
  host.readFile = (f) => files.get(f) ?? base.readFile(f);
  host.directoryExists = (d) => [...files.keys()].some((f) => f.startsWith(`${d}/`)) || ts.sys.directoryExists(d);
  host.getSourceFile = (f, v) => (files.has(f) ? ts.createSourceFile(f, files.get(f), v) : base.getSourceFile(f, v));
  return ts.createProgram([...files.keys()], options, host);
}

const text = { kind: "text" };
const integer = { kind: "integer" };
const record = (...fields) => ({ kind: "record", fields });
const field = (key, shape, required = true) => ({ key, required, shape });
const list = (entry) => ({ kind: "list", entry });

const table = {
  commands: [
    { name: "write_text_file_cmd", async: false, args: record(field("path", text), field("contents", text)) },
    { name: "get_page", async: false, args: record(field("offset", integer), field("query", text, false)) },
    { name: "no_args_cmd", async: false, args: record() },
    { name: "save_tags", async: false, args: record(field("tags", list(record(field("key", text), field("value", text))))) },
  ],
};

const cases = [
  { name: "every command as the table takes it", decl: `get_page: { args: { offset: number; query?: string | null }; result: null };
    no_args_cmd: { args: NoArgs; result: null };
    save_tags: { args: { tags: { key: string; value: string }[] }; result: null };`, problems: [] },
  { name: "a name the table does not have", decl: `write_text_file: { args: { path: string; contents: string }; result: null };`,
    problems: ["write_text_file (src/features/x/api.ts): not a command of the back-end's table (the table has write_text_file_cmd)"] },
  { name: "a key the handler does not read", decl: `get_page: { args: { offset: number; limit: number }; result: null };`,
    problems: ["get_page (src/features/x/api.ts): limit: the handler reads no such key (it reads: offset, query)"] },
  { name: "a text where the handler reads a number", decl: `get_page: { args: { offset: string }; result: null };`,
    problems: ["get_page (src/features/x/api.ts): offset: the page sends text, the handler reads integer"] },
  { name: "a required key the page may leave out", decl: `get_page: { args: { offset?: number }; result: null };`,
    problems: ["get_page (src/features/x/api.ts): offset: the handler requires it, the page may leave it out"] },
  { name: "null for a required key", decl: `get_page: { args: { offset: number | null }; result: null };`,
    problems: ["get_page (src/features/x/api.ts): offset: the page may send null, the handler reads integer and takes null only for a key it may go without"] },
  { name: "a required key never sent", decl: `write_text_file_cmd: { args: { path: string }; result: null };`,
    problems: ["write_text_file_cmd (src/features/x/api.ts): contents: the handler requires it (text), the page never sends it"] },
  { name: "arguments to a command that reads none", decl: `no_args_cmd: { args: { force: boolean }; result: null };`,
    problems: ["no_args_cmd (src/features/x/api.ts): force: the handler reads no such key (it reads: none)"] },
  { name: "a key inside the entries of a list", decl: `save_tags: { args: { tags: { key: string; val: string }[] }; result: null };`,
    problems: [
      "save_tags (src/features/x/api.ts): tags[].val: the handler reads no such key (it reads: key, value)",
      "save_tags (src/features/x/api.ts): tags[].value: the handler requires it (text), the page never sends it",
    ] },
];

describe("check_commands", () => {
  for (const c of cases) {
    it(c.name, () => {
      const { checker, commands } = commandsOf(programOf(c.decl), commandsPath);
      expect(checkCommands(table, checker, commands, root)).toEqual(c.problems);
    });
  }
});
