// Stops with one sentence when the Node.js running this is older than the page's lock needs.
// Plain CommonJS with no dependencies, so that it runs on any Node.js before `npm ci`.
"use strict";
const fs = require("fs");

const lockPath = process.argv[2];
let range;
try {
  range = JSON.parse(fs.readFileSync(lockPath, "utf8")).packages[""].engines.node;
} catch (e) {
  console.error(`install-deps: cannot read the Node.js version the page needs from ${lockPath}: ${e.message}`);
  process.exit(1);
}
const need = /^>=\s*(\d+)\.(\d+)\.(\d+)$/.exec(String(range).trim());
if (!need) {
  console.error(`install-deps: the page's engines.node range ${JSON.stringify(range)} is not of the form ">=X.Y.Z"`);
  process.exit(1);
}
const needed = need.slice(1).map(Number);
const found = process.versions.node.split(".").map(Number);
for (let i = 0; i < 3; i++) {
  if (found[i] > needed[i]) break;
  if (found[i] < needed[i]) {
    console.error(
      `install-deps: the page needs Node.js ${needed.join(".")} or newer, but the node found (${process.execPath}) is ${process.versions.node}: install a newer Node.js (Debian 12's own nodejs package is new enough).`,
    );
    process.exit(1);
  }
}
