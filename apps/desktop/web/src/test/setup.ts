import { configure } from "@testing-library/react";

// Generous waits: the tests must hold on a loaded two-core machine, and a wait ends as soon as
// its condition holds.
configure({ asyncUtilTimeout: 10_000 });
