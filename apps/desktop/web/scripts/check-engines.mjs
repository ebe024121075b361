// Keeps the page buildable on the oldest Node.js we support (Debian 12 ships 18.20): every
// package in the lock whose `engines.node` range leaves out that version is named here, so a
// version bump that would break a Debian user's first build fails `make test` instead.
//
//   node scripts/check-engines.mjs [path/to/package-lock.json]

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import semver from "semver";

const lockPath = process.argv[2] ?? fileURLToPath(new URL("../package-lock.json", import.meta.url));
const lock = JSON.parse(readFileSync(lockPath, "utf8"));
const packages = lock.packages ?? {};

const rootRange = packages[""]?.engines?.node;
const floor = rootRange ? semver.minVersion(rootRange) : null;
if (!floor || !/^>=\s*\d+\.\d+\.\d+$/.test(rootRange.trim())) {
  console.error(`check-engines: the page's package.json must declare engines.node as ">=X.Y.Z" (found ${JSON.stringify(rootRange)})`);
  process.exit(1);
}

const refused = [];
for (const [path, entry] of Object.entries(packages)) {
  if (path === "") continue;
  const range = entry.engines?.node;
  if (range === undefined) continue;
  const name = entry.name ?? path.replace(/^.*node_modules\//, "");
  if (!semver.validRange(range) || !semver.satisfies(floor, range)) {
    refused.push(`${name}@${entry.version} requires node ${JSON.stringify(range)}`);
  }
}

if (refused.length > 0) {
  console.error(`check-engines: ${refused.length} locked package(s) do not run on Node.js ${floor}:`);
  for (const line of refused) console.error(`  ${line}`);
  process.exit(1);
}
console.log(`check-engines: every locked package runs on Node.js ${floor}`);
