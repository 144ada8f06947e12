// The page's command declarations against the back-end's table.
//
//   node scripts/check_commands.mjs CONTRACT.json
//   node scripts/check_commands.mjs --tests PATH/commands_tests   (writes the contract through that program first)
//
// Every command the shell's `Commands` interface declares (the page can send no other: `invoke` takes only those
// names) must be in the table; every argument key the page sends must be one the handler reads, with the type it
// reads; every key the handler requires must be one the page always sends. Each difference is printed on a line of
// its own naming the command, the key and the file that declares it; the exit status is 1 when there is one.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** The contract as the back-end's test program writes it. */
function readContract(argv) {
  if (argv[0] === "--tests") {
    const dir = mkdtempSync(path.join(tmpdir(), "vornix-contract-"));
    const out = path.join(dir, "contract.json");
    try {
      execFileSync(argv[1], ["--gtest_filter=CommandContract.WritesEveryCommandOfTheTable"], {
        env: { ...process.env, VORNIX_COMMAND_CONTRACT: out },
        stdio: ["ignore", "ignore", "inherit"],
      });
      return JSON.parse(readFileSync(out, "utf8"));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  return JSON.parse(readFileSync(argv[0], "utf8"));
}

/** The page's program as tsc builds it from tsconfig.json. */
function pageProgram() {
  const configPath = path.join(frontendDir, "tsconfig.json");
  const config = ts.readConfigFile(configPath, ts.sys.readFile);
  if (config.error) throw new Error(ts.flattenDiagnosticMessageText(config.error.messageText, "\n"));
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, frontendDir);
  // The page's own sources: a test may declare a command of its own fake.
  const roots = parsed.fileNames.filter((f) => !/\.test\.tsx?$/.test(f) && !f.includes(`${path.sep}test${path.sep}`));
  return ts.createProgram(roots, parsed.options);
}

/** The merged `Commands` interface that `commandsPath` exports, every augmentation of it included. */
export function commandsOf(program, commandsPath) {
  const checker = program.getTypeChecker();
  const commandsFile = program.getSourceFile(commandsPath);
  if (!commandsFile) throw new Error(`${commandsPath} is not part of the program`);
  const moduleSymbol = checker.getSymbolAtLocation(commandsFile);
  const symbol = moduleSymbol && checker.getExportsOfModule(moduleSymbol).find((s) => s.name === "Commands");
  if (!symbol) throw new Error(`${commandsPath} exports no Commands interface`);
  return { checker, commands: checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol)) };
}

function declaredIn(symbol, root) {
  const decl = symbol.declarations?.[0];
  if (!decl) return "?";
  return path.relative(root, decl.getSourceFile().fileName);
}

/**
 * What a page type sends, as the kinds of the contract: a list of alternatives, each
 * { kind, entry?, fields? } with kind text | number | bool | null | list | map | record | any | bytes.
 */
function describe(checker, type, depth = 0) {
  if (depth > 8) return [{ kind: "any" }];
  if (type.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return [{ kind: "any" }];
  if (type.isUnion()) return type.types.flatMap((t) => describe(checker, t, depth));
  if (type.flags & ts.TypeFlags.Undefined) return [];
  if (type.flags & ts.TypeFlags.Null) return [{ kind: "null" }];
  if (type.flags & ts.TypeFlags.StringLike) return [{ kind: "text" }];
  if (type.flags & ts.TypeFlags.NumberLike) return [{ kind: "number" }];
  if (type.flags & ts.TypeFlags.BooleanLike) return [{ kind: "bool" }];
  if (type.flags & ts.TypeFlags.Never) return [];
  const name = type.getSymbol()?.name;
  if (name === "Uint8Array" || name === "ArrayBuffer") return [{ kind: "bytes" }];
  if (checker.isArrayType(type) || checker.isTupleType(type)) {
    const [element] = checker.getTypeArguments(type);
    return [{ kind: "list", entry: element ? describe(checker, element, depth + 1) : [{ kind: "any" }] }];
  }
  if (type.flags & ts.TypeFlags.Object) {
    const index = checker.getIndexTypeOfType(type, ts.IndexKind.String);
    const props = checker.getPropertiesOfType(type);
    if (index && props.length === 0) {
      const entry = describe(checker, index, depth + 1);
      // NoArgs: a record no key may be given.
      return entry.length ? [{ kind: "map", entry }] : [{ kind: "record", fields: [] }];
    }
    const fields = props.map((p) => {
      const t = checker.getTypeOfSymbol(p);
      const optional = (p.flags & ts.SymbolFlags.Optional) !== 0;
      return { key: p.name, optional, shape: describe(checker, t, depth + 1) };
    });
    return [{ kind: "record", fields }];
  }
  return [{ kind: "any" }];
}

function show(alternatives) {
  const names = [...new Set(alternatives.map((a) => a.kind))];
  return names.length ? names.join(" | ") : "nothing";
}

/** The differences between what the page sends (`page`, alternatives) and what the handler reads (`shape`). */
function compare(page, shape, where, out) {
  if (shape.kind === "any" || shape.kind === "other") return;
  for (const alt of page) {
    if (alt.kind === "any") continue;
    if (alt.kind === "null") {
      out.push(`${where}: the page may send null, the handler reads ${shape.kind} and takes null only for a key it may go without`);
      continue;
    }
    switch (shape.kind) {
      case "text":
      case "bool":
        if (alt.kind !== shape.kind) out.push(`${where}: the page sends ${alt.kind}, the handler reads ${shape.kind}`);
        break;
      case "integer":
      case "float":
        if (alt.kind !== "number") out.push(`${where}: the page sends ${alt.kind}, the handler reads ${shape.kind}`);
        break;
      case "list":
        if (alt.kind === "bytes") break;
        if (alt.kind !== "list") out.push(`${where}: the page sends ${alt.kind}, the handler reads a list`);
        else compare(alt.entry, shape.entry ?? { kind: "any" }, `${where}[]`, out);
        break;
      case "map":
        if (alt.kind === "map") compare(alt.entry, shape.entry ?? { kind: "any" }, `${where}{}`, out);
        else if (alt.kind === "record")
          for (const f of alt.fields) compare(f.shape, shape.entry ?? { kind: "any" }, `${where}.${f.key}`, out);
        else out.push(`${where}: the page sends ${alt.kind}, the handler reads a map`);
        break;
      case "record":
        if (alt.kind !== "record") out.push(`${where}: the page sends ${alt.kind}, the handler reads a record`);
        else compareRecord(alt.fields, shape.fields, where, out);
        break;
      default:
        break;
    }
  }
}

function compareRecord(pageFields, fields, where, out) {
  const prefix = where ? `${where}.` : "";
  for (const f of pageFields) {
    const read = fields.find((b) => b.key === f.key);
    if (!read) {
      const known = fields.map((b) => b.key).join(", ") || "none";
      out.push(`${prefix}${f.key}: the handler reads no such key (it reads: ${known})`);
      continue;
    }
    if (read.required && f.optional) out.push(`${prefix}${f.key}: the handler requires it, the page may leave it out`);
    const sent = read.required ? f.shape : f.shape.filter((a) => a.kind !== "null");
    compare(sent, read.shape, `${prefix}${f.key}`, out);
  }
  for (const b of fields)
    if (b.required && !pageFields.some((f) => f.key === b.key))
      out.push(`${prefix}${b.key}: the handler requires it (${b.shape.kind}), the page never sends it`);
}

/** Every difference, one line each. */
export function checkCommands(contract, checker, commands, root = frontendDir) {
  const table = new Map(contract.commands.map((c) => [c.name, c]));
  const problems = [];
  for (const command of commands) {
    const file = declaredIn(command, root);
    const entry = table.get(command.name);
    if (!entry) {
      const near = [...table.keys()].filter((n) => n.startsWith(command.name) || command.name.startsWith(n.replace(/_cmd$/, "")));
      const hint = near.length ? ` (the table has ${near.join(", ")})` : "";
      problems.push(`${command.name} (${file}): not a command of the back-end's table${hint}`);
      continue;
    }
    const spec = checker.getTypeOfSymbol(command);
    const argsSymbol = spec.getProperty("args");
    if (!argsSymbol) {
      problems.push(`${command.name} (${file}): declares no args`);
      continue;
    }
    const sent = describe(checker, checker.getTypeOfSymbol(argsSymbol));
    const lines = [];
    for (const alt of sent) {
      if (alt.kind !== "record") lines.push(`the page sends ${show([alt])} as the arguments`);
      else compareRecord(alt.fields, entry.args.fields ?? [], "", lines);
    }
    for (const line of new Set(lines)) problems.push(`${command.name} (${file}): ${line}`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const argv = process.argv.slice(2);
  if (argv.length === 0) {
    console.error("usage: check_commands.mjs CONTRACT.json | --tests PATH/commands_tests");
    process.exit(2);
  }
  const contract = readContract(argv);
  const { checker, commands } = commandsOf(pageProgram(), path.join(frontendDir, "src", "shell", "commands.ts"));
  const problems = checkCommands(contract, checker, commands);
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`${problems.length} difference(s) between the page's commands and the back-end's table`);
    process.exit(1);
  }
  console.log(`${commands.length} commands of the page, each as the back-end's table takes it`);
}
