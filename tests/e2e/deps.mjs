// Installs the scenarios' node modules once, before they start side by side: two `npm ci` in the same
// folder at once remove each other's files.
import { ensureDependencies } from "./harness.mjs";

ensureDependencies();
