// The build's check that every class the markup names is in the style sheet.
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error: a plain module of the build, without types
import { definedClasses, missingClasses } from "../check-classes.mjs";

describe("definedClasses", () => {
  it("reads escaped names, variants and nested rules, and no values", () => {
    const css = `
      /* .in-comment { } */
      .gap-1\\.5 { gap: .375rem; } .bg-primary\\/10 { color: red; }
      .hover\\:bg-hover:hover { x: 1; } .space-y-1 > * + * { margin-top: .25rem; }
      [aria-checked="true"] > .kesu-mark { x: 1; }
      @media (min-width: 96rem) { .\\32xl\\:flex-row { flex-direction: row; } }`;
    expect([...definedClasses(css)].sort()).toEqual(
      ["2xl:flex-row", "bg-primary/10", "gap-1.5", "hover:bg-hover", "kesu-mark", "space-y-1"].sort(),
    );
  });
});

describe("missingClasses", () => {
  let dir: string;
  beforeAll(async () => {
    dir = await mkdtemp(path.join(tmpdir(), "kesu-classes-"));
    await mkdir(path.join(dir, "src"));
    await writeFile(path.join(dir, "main.css"), ".flex { } .gap-2 { } .p-0\\.5 { } .hover\\:x:hover { }");
    await writeFile(path.join(dir, "src", "look.ts"), 'export const LOOK = "gap-2 from-constant";\n');
    await writeFile(
      path.join(dir, "src", "View.tsx"),
      [
        'import { LOOK } from "./look";',
        "export function Icon({ class: cls = \"icon-default\" }: { class?: string }) { return <i class={cls} />; }",
        "export function View({ on, tone, who }: { on: boolean; tone: string; who: string }) {",
        "  return (",
        '    <div class="flex p-0.5 hover:x" data-look={`not-${tone}`}>',
        '      <span class={`flex ${on ? "when-true" : "gap-2"} ${LOOK}`} />',
        '      <span class={who === "self-condition" && "flex"} />',
        "      <span class={`bg-${tone}`} />",
        '      <Icon confirmClass="confirm-missing" />',
        "    </div>",
        "  );",
        "}",
      ].join("\n"),
    );
  });
  afterAll(() => rm(dir, { recursive: true, force: true }));

  it("names each class the sheet lacks where it is written, and a class built inside a word", async () => {
    const found: { where: string; problem: string }[] = await missingClasses(path.join(dir, "src"), path.join(dir, "main.css"));
    expect(found.map((p) => `${p.where} ${p.problem}`).sort()).toEqual(
      [
        'View.tsx:2 class "icon-default" is not in the style sheet',
        'View.tsx:6 class "when-true" is not in the style sheet',
        'look.ts:1 class "from-constant" is not in the style sheet',
        "View.tsx:8 a class is built from a substitution inside a word",
        'View.tsx:9 class "confirm-missing" is not in the style sheet',
      ].sort(),
    );
  });

  it("finds nothing missing in the interface's own sources", async () => {
    const root = path.resolve(__dirname, "..");
    expect(await missingClasses(path.join(root, "src"), path.join(root, "src", "main.css"))).toEqual([]);
  }, 60_000);
});
