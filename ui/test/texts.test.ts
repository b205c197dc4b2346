import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { dictionary, lookup } from "../src/lib/i18n";
import { announcements } from "../src/lib/texts/announce";

const src = path.join(__dirname, "..", "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(name) && !p.includes(`${path.sep}texts${path.sep}`) ? [p] : [];
  });
}

describe("dictionaries", () => {
  const en = Object.keys(dictionary("en"));
  const de = Object.keys(dictionary("de"));

  it("have the same 201 keys in the same order", () => {
    expect(en).toHaveLength(201);
    expect(de).toEqual(en);
  });

  it("have no empty text", () => {
    for (const lang of ["en", "de"] as const)
      for (const [key, text] of Object.entries(dictionary(lang))) expect(text.trim(), `${lang} ${key}`).not.toBe("");
  });

  it("hold every key the source names, in both languages", () => {
    const named = new Set<string>();
    for (const file of sources(src)) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/["'`]((?:app|language|theme|common|about|setup|probe|live|channel|finishing|persistence|quit|object|final|transcript|past|discarded|failed|announce)\.[A-Za-z0-9.]+)["'`]/g))
        named.add(m[1]);
    }
    expect(named.size).toBeGreaterThan(40);
    for (const key of named) {
      expect(en, key).toContain(key);
      expect(de, key).toContain(key);
    }
  });

  it("give nothing for a key they lack, never the key or the other language", () => {
    expect(lookup("en", "setup.noSuchKey")).toBe("");
    expect(lookup("de", "toString")).toBe("");
  });

  it("name the build's contact address in the id hint", () => {
    expect(lookup("en", "about.installIdHint")).toBe(
      "Quote this identifier in a data protection request to privacy@example.test.",
    );
    expect(lookup("de", "about.installIdHint")).toBe(
      "Geben Sie diese Kennung bei einer Datenschutzanfrage an privacy@example.test an.",
    );
  });
});

describe("announcements", () => {
  it.each([
    ["en", '"Object"'],
    ["de", "\u201eEinspruch\u0022"],
  ] as const)("%s objection text names the live objection caption", (lang, quoted) => {
    const caption = lookup(lang, "live.object");
    expect(quoted).toContain(caption);
    expect(announcements[lang].objection).toContain(quoted);
    expect(announcements[lang].points).toHaveLength(5);
  });
});

describe("source", () => {
  it("never hands outside text to an HTML parser", () => {
    for (const file of sources(src)) {
      const text = readFileSync(file, "utf8");
      expect(text, file).not.toMatch(/innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/);
    }
  });
});
