// Builds the interface into dist/: the page, three script modules and the
// style sheet, with content-hashed names under dist/assets/:
//   core-*.js  the framework (preact, its hooks and JSX runtime)
//   i18n-*.js  the two framework values the language context needs
//   main-*.js  the application bundle
//   main-*.css the style sheet
// It first checks that every class the markup names is in the style sheet.
// The build goes to a fresh directory that then replaces dist/, so a
// concurrent reader never sees a half-written tree.
//
// KESU_PRIVACY_CONTACT (from the CMake cache) is the data-protection contact
// address the About panel names.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { mkdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { missingClasses } from "./check-classes.mjs";

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, "dist");
const tmp = path.join(root, `.dist-${process.pid}`);
const DEFAULT_PRIVACY_CONTACT = "privacy@kesu.app";
const contact = process.env.KESU_PRIVACY_CONTACT || DEFAULT_PRIVACY_CONTACT;

const common = {
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  legalComments: "none",
  write: false,
  logLevel: "warning",
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { __KESU_PRIVACY_CONTACT__: JSON.stringify(contact) },
};

function hashed(name, ext, bytes) {
  const h = createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
  return `${name}-${h}.${ext}`;
}

// Maps the framework and the text-layer module onto the emitted files instead
// of bundling them in again.
function siblings(map) {
  const i18nEntry = path.join(root, "src", "i18n.ts");
  return {
    name: "siblings",
    setup(b) {
      b.onResolve({ filter: /^preact(\/hooks|\/jsx-runtime)?$/ }, () =>
        map.core ? { path: `./${map.core}`, external: true } : undefined,
      );
      b.onResolve({ filter: /i18n$/ }, (args) => {
        if (!map.i18n || args.kind === "entry-point") return undefined;
        const target = path.resolve(args.resolveDir, args.path) + ".ts";
        return target === i18nEntry ? { path: `./${map.i18n}`, external: true } : undefined;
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
  const unstyled = await missingClasses(path.join(root, "src"), path.join(root, "src", "main.css"));
  if (unstyled.length > 0) {
    throw new Error("classes the style sheet does not define:\n" + unstyled.map((p) => `  ${p.where}: ${p.problem}`).join("\n"));
  }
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
  files.main = await emit("main", "js", await bundle("main.tsx", { core: files.core, i18n: files.i18n }));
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
