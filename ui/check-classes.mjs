// Fails the build when the markup names a class the style sheet does not
// define: a missing utility is otherwise silently dropped by the browser.
//
// It reads the class attributes of the TSX sources (class, className and
// any attribute ending in "Class"), the defaults of destructured `class`
// props, and the constant strings those refer to. A class built from a
// substitution inside a word (`bg-${tone}`) cannot be checked and counts as
// an error.
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

/** The class names a style sheet defines, unescaped. */
export function definedClasses(css) {
  const names = new Set();
  const stripped = css.replace(/\/\*[\s\S]*?\*\//g, "");
  // selector lists and at-rule preludes: whatever precedes an opening brace
  for (const [, prelude] of stripped.matchAll(/([^{}]+)\{/g)) {
    for (const [, raw] of prelude.matchAll(/\.((?:\\[0-9a-fA-F]{1,6}\s?|\\[^0-9a-fA-F\n]|[\w-])+)/g)) {
      names.add(
        raw.replace(/\\([0-9a-fA-F]{1,6})\s?|\\(.)/g, (_, hex, ch) => (hex ? String.fromCodePoint(parseInt(hex, 16)) : ch)),
      );
    }
  }
  return names;
}

const isClassAttribute = (name) => name === "class" || name === "className" || name.endsWith("Class");

// The class words of an expression, with the nodes they come from.
function classWords(expr, checker, out, seen = new Set()) {
  if (!expr) return;
  if (ts.isParenthesizedExpression(expr) || ts.isAsExpression(expr)) return classWords(expr.expression, checker, out, seen);
  if (ts.isStringLiteral(expr) || ts.isNoSubstitutionTemplateLiteral(expr)) {
    for (const w of expr.text.split(/\s+/)) if (w) out.push({ word: w, node: expr });
    return;
  }
  if (ts.isTemplateExpression(expr)) {
    const parts = [expr.head.text, ...expr.templateSpans.map((s) => s.literal.text)];
    parts.forEach((text, i) => {
      const words = text.split(/\s+/);
      // a substitution must stand between whole words; the fragments glued to it are no classes
      const gluedBefore = i > 0 && /^\S/.test(text);
      const gluedAfter = i < parts.length - 1 && /\S$/.test(text);
      if (gluedBefore || gluedAfter) out.push({ word: null, node: expr, problem: "a class is built from a substitution inside a word" });
      if (gluedBefore) words.shift();
      if (gluedAfter) words.pop();
      for (const w of words) if (w) out.push({ word: w, node: expr });
    });
    for (const s of expr.templateSpans) classWords(s.expression, checker, out, seen);
    return;
  }
  if (ts.isConditionalExpression(expr)) {
    classWords(expr.whenTrue, checker, out, seen);
    classWords(expr.whenFalse, checker, out, seen);
    return;
  }
  if (ts.isBinaryExpression(expr)) {
    const op = expr.operatorToken.kind;
    // the left side of && is a condition, not a class
    if (op !== ts.SyntaxKind.AmpersandAmpersandToken) classWords(expr.left, checker, out, seen);
    if (op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken ||
        op === ts.SyntaxKind.QuestionQuestionToken || op === ts.SyntaxKind.PlusToken)
      classWords(expr.right, checker, out, seen);
    return;
  }
  if (ts.isIdentifier(expr)) {
    let symbol = checker.getSymbolAtLocation(expr);
    if (symbol && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
    for (const decl of symbol?.declarations ?? []) {
      if (seen.has(decl)) continue;
      seen.add(decl);
      if (ts.isVariableDeclaration(decl) || ts.isBindingElement(decl)) classWords(decl.initializer, checker, out, seen);
    }
  }
  // anything else (a prop passed on, a call) is checked where its value is written
}

async function sourceFiles(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...(await sourceFiles(p)));
    else if (/\.tsx?$/.test(e.name)) out.push(p);
  }
  return out.sort();
}

/** Every class the sources under `srcDir` name that `cssFile` does not define. */
export async function missingClasses(srcDir, cssFile) {
  const defined = definedClasses(await readFile(cssFile, "utf8"));
  const files = await sourceFiles(srcDir);
  const program = ts.createProgram(files, {
    jsx: ts.JsxEmit.ReactJSX,
    jsxImportSource: "preact",
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    noEmit: true,
    // only the sources' own names are resolved: no library types needed
    noLib: true,
    types: [],
  });
  const checker = program.getTypeChecker();
  const problems = [];
  // a shared constant is reported once, where it is written
  const seen = new Set();
  for (const file of files) {
    const sf = program.getSourceFile(file);
    const found = [];
    const visit = (node) => {
      if (ts.isJsxAttribute(node) && isClassAttribute(node.name.getText(sf)) && node.initializer) {
        const init = ts.isJsxExpression(node.initializer) ? node.initializer.expression : node.initializer;
        classWords(init, checker, found);
      } else if (ts.isBindingElement(node) && node.initializer &&
                 (node.propertyName ?? node.name).getText(sf) === "class") {
        classWords(node.initializer, checker, found);
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
    for (const f of found) {
      const at = f.node.getSourceFile();
      const { line } = at.getLineAndCharacterOfPosition(f.node.getStart(at));
      const where = `${path.relative(srcDir, at.fileName)}:${line + 1}`;
      const problem = f.word === null ? f.problem : defined.has(f.word) ? null : `class "${f.word}" is not in the style sheet`;
      const key = `${where} ${problem}`;
      if (problem && !seen.has(key)) {
        seen.add(key);
        problems.push({ where, problem });
      }
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = path.dirname(fileURLToPath(import.meta.url));
  const problems = await missingClasses(path.join(root, "src"), path.join(root, "src", "main.css"));
  for (const p of problems) console.error(`${p.where}: ${p.problem}`);
  process.exit(problems.length === 0 ? 0 : 1);
}
