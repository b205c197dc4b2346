import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatClock,
  formatDateTime,
  formatDuration,
  formatGigabytes,
  formatMinutesSeconds,
  formatModelSize,
  formatTimeRange,
  formatUploadRate,
  gapReasonKey,
} from "../src/lib/format";

const H = 3600_000;
const MiB = 1048576;

describe("formatters", () => {
  it.each([
    [formatClock, 65_000, "1:05"],
    [formatClock, H + 125_000, "1:02:05"],
    [formatClock, -5, "0:00"],
    [formatClock, Number.NaN, "0:00"],
    [formatClock, Number.POSITIVE_INFINITY, "0:00"],
    [formatMinutesSeconds, 65_000, "01:05"],
    [formatMinutesSeconds, H + 125_000, "62:05"],
    [formatMinutesSeconds, 10 * H, "600:00"],
    [formatMinutesSeconds, -1, "00:00"],
    [formatDuration, Number.NaN, "0 min"],
    [formatDuration, 0, "0 min"],
    [formatDuration, -1, "0 min"],
    [formatDuration, Number.POSITIVE_INFINITY, "0 min"],
    [formatDuration, 1, "< 1 min"],
    [formatDuration, 59_999, "< 1 min"],
    [formatDuration, 60_000, "1 min"],
    [formatDuration, H - 1, "59 min"],
    [formatDuration, H, "1 h 00 min"],
    [formatDuration, 90 * 60_000, "1 h 30 min"],
    [formatBytes, 0, "0.0 MB"],
    [formatBytes, -1, "0 MB"],
    [formatBytes, Number.NaN, "0 MB"],
    [formatBytes, 12 * MiB, "12.0 MB"],
    [formatBytes, 100 * MiB, "100 MB"],
    [formatBytes, 1.5 * 1024 * MiB, "1.5 GB"],
    [formatBytes, 99.96 * MiB, "100.0 MB"],
    [formatBytes, 1023.6 * MiB, "1024 MB"],
    [formatBytes, 1.45 * 1024 * MiB, "1.4 GB"],
    [formatModelSize, 74, "74 MB"],
    [formatModelSize, 1463, "1.4 GB"],
    [formatModelSize, 1549, "1.5 GB"],
    [formatModelSize, 2951, "2.9 GB"],
    [formatModelSize, 1031, "1.0 GB"],
    [formatModelSize, 181, "181 MB"],
    [formatGigabytes, 8 * 1024 * MiB, "8.0 GB"],
    [formatGigabytes, 16_000_000_000, "14.9 GB"],
    [formatGigabytes, 1e30, "931322574615478534144.0 GB"],
  ] as [(x: number) => string, number, string][])("%o(%s) = %s", (fn, input, expected) => {
    expect(fn(input)).toBe(expected);
  });

  it("joins a time range with an en dash", () => {
    expect(formatTimeRange(65_000, H + 125_000)).toBe("01:05 – 62:05");
  });

  it.each([
    [null, null],
    [{ bytes: 0, elapsedMs: 1000 }, null],
    [{ bytes: 1000, elapsedMs: 0 }, null],
    [{ bytes: -5, elapsedMs: 1000 }, null],
    [{ bytes: 1_250_000, elapsedMs: 1000 }, "10 Mbit/s"],
    [{ bytes: 181_250, elapsedMs: 1000 }, "1.4 Mbit/s"], // 1.45 with one decimal
    [{ bytes: Number.MAX_VALUE, elapsedMs: 1e-300 }, null],
  ])("upload rate of %o is %s", (upload, expected) => {
    expect(formatUploadRate(upload)).toBe(expected);
  });

  it("writes the date in the interface language, or the number when it is no instant", () => {
    const ms = new Date(2026, 11, 15, 17, 46).getTime();
    expect(formatDateTime(ms, "en").replace(/\u202f/g, " ")).toBe("Dec 15, 2026, 5:46 PM");
    expect(formatDateTime(ms, "de")).toBe("15.12.2026, 17:46");
    expect(formatDateTime(Number.NaN, "en")).toBe("NaN");
    expect(formatDateTime(1e20, "de")).toBe("100000000000000000000");
  });

  it.each([
    ["sttStalled", "transcript.gapBodyStalled"],
    ["sttFailed", "transcript.gapBodyFailed"],
    [null, "transcript.gapBody"],
    ["other", "transcript.gapBody"],
  ])("gap reason %s reads %s", (reason, key) => {
    expect(gapReasonKey(reason)).toBe(key);
  });
});
