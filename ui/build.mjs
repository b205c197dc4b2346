// Builds the interface into dist/: the page, three script modules and the
// style sheet, with content-hashed names under dist/assets/. The build goes
// to a fresh directory that then replaces dist/, so a concurrent reader never
// sees a half-written tree.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { mkdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, "dist");
const tmp = path.join(root, `.dist-${process.pid}`);

const common = {
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  legalComments: "none",
  write: false,
  logLevel: "warning",
};

function hashed(name, ext, bytes) {
  const h = createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
  return `${name}-${h}.${ext}`;
}

// Maps the sibling modules to the emitted files instead of bundling them in.
function siblings(map) {
  return {
    name: "siblings",
    setup(b) {
      b.onResolve({ filter: /^\.\/(core|i18n)$/ }, (args) => {
        const file = map[args.path.slice(2)];
        if (!file) return undefined;
        return { path: `./${file}`, external: true };
      });
    },
  };
}

async function bundle(entry, map, ext = "js") {
  const r = await build({
    ...common,
    entryPoints: [path.join(root, "src", entry)],
    outfile: path.join(tmp, "out." + ext),
    plugins: [siblings(map)],
  });
  const out = r.outputFiles.find((f) => f.path.endsWith("." + ext));
  return out.contents;
}

async function main() {
  await rm(tmp, { recursive: true, force: true });
  await mkdir(path.join(tmp, "assets"), { recursive: true });

  const files = {};
  const emit = async (name, ext, bytes) => {
    const file = hashed(name, ext, bytes);
    await writeFile(path.join(tmp, "assets", file), bytes);
    return file;
  };

  files.core = await emit("core", "js", await bundle("core.ts", {}));
  files.i18n = await emit("i18n", "js", await bundle("i18n.ts", { core: files.core }));
  files.main = await emit("main", "js", await bundle("main.ts", { core: files.core, i18n: files.i18n }));
  files.css = await emit("main", "css", await bundle("main.css", {}, "css"));

  const page = (await readFile(path.join(root, "index.html"), "utf8"))
    .replace("%MAIN_JS%", `/assets/${files.main}`)
    .replace("%CORE_JS%", `/assets/${files.core}`)
    .replace("%I18N_JS%", `/assets/${files.i18n}`)
    .replace("%MAIN_CSS%", `/assets/${files.css}`);
  await writeFile(path.join(tmp, "index.html"), page);

  const old = path.join(root, `.dist-old-${process.pid}`);
  await rename(dist, old).catch(() => {});
  await rename(tmp, dist);
  await rm(old, { recursive: true, force: true });
}

main().catch(async (e) => {
  await rm(tmp, { recursive: true, force: true });
  console.error(e);
  process.exit(1);
});
