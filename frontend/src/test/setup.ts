import { configure } from "@testing-library/react";

// The suite runs beside other builds and tests (CTest runs it in parallel); a wait is patience for a
// loaded machine, not a measurement, so it gets more room than the library's default second.
configure({ asyncUtilTimeout: 15_000 });
