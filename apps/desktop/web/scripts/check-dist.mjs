// Run after `vite build`: the native side embeds exactly the four files of dist/ (the entry
// document, one script, one stylesheet and the logo), so any other shape of the build fails here
// instead of at run time.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../dist", import.meta.url));

function filesUnder(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [relative(dist, path)];
  });
}

const problems = [];
const files = filesUnder(dist).sort();
const scripts = files.filter((f) => /^assets\/[^/]+\.js$/.test(f));
const styles = files.filter((f) => /^assets\/[^/]+\.css$/.test(f));
const others = files.filter((f) => !["index.html", "logo.png", ...scripts, ...styles].includes(f));

if (!files.includes("index.html")) problems.push("dist/index.html is missing");
if (!files.includes("logo.png")) problems.push("dist/logo.png is missing");
if (scripts.length !== 1) problems.push(`expected one script under dist/assets, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one stylesheet under dist/assets, found ${styles.length}`);
if (others.length > 0) problems.push(`unexpected files in dist: ${others.join(", ")}`);

if (problems.length === 0) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const script = new RegExp(`<script type="module" crossorigin src="/${scripts[0]}"></script>`);
  const style = new RegExp(`<link rel="stylesheet" crossorigin href="/${styles[0]}">`);
  if (!script.test(html)) problems.push(`dist/index.html does not load /${scripts[0]} as a module script`);
  if (!style.test(html)) problems.push(`dist/index.html does not load /${styles[0]} as its stylesheet`);
  if (!/<div id="root"><\/div>/.test(html)) problems.push('dist/index.html has no empty element "root"');
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-dist: ${problem}`);
  process.exit(1);
}
console.log(`check-dist: ${files.join(", ")}`);
