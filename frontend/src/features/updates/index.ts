// What other features use of this one: they import it from here, never from its files.
import "./api"; // the update commands, which join the shell's Commands
