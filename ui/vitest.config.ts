import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __KESU_PRIVACY_CONTACT__: JSON.stringify("privacy@example.test") },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: { include: ["test/**/*.test.{ts,tsx}"], environment: "node" },
});
