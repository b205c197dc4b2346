import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __KESU_PRIVACY_CONTACT__: JSON.stringify("privacy@example.test") },
  test: { include: ["test/**/*.test.ts"], environment: "node" },
});
