import axe from "axe-core";
import allowed from "./axe-allowed.json";

/** The rules whose serious findings the page's own looks bring, each with its reason. */
export const ALLOWED_RULES: Record<string, string> = allowed;

/**
 * The serious and critical findings of axe-core in `root`, but those of the allowed rules, one
 * line each: the rule and the elements it found.
 */
export async function seriousViolations(root: Element = document.body): Promise<string[]> {
  const result = await axe.run(root, { resultTypes: ["violations"] });
  return result.violations
    .filter((v) => (v.impact === "serious" || v.impact === "critical") && !(v.id in ALLOWED_RULES))
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

/** Every finding of axe-core in `root`, whatever its weight, as "rule (impact)". */
export async function allViolations(root: Element = document.body): Promise<string[]> {
  const result = await axe.run(root, { resultTypes: ["violations"] });
  return result.violations.map((v) => `${v.id} (${v.impact})`);
}
