// The titles of the validation rules. The table stays beside the validation dialog, where a
// native test holds it equal to the rule catalogue.
import kRuleTitles from '../bridge/rule-titles.json';

const kTitles = new Map<string, string>((kRuleTitles as { id: string; title: string }[]).map((r) => [r.id, r.title]));

/** The rule's title; an id the table does not know shows as itself. */
export function ruleTitle(ruleId: string): string {
  return kTitles.get(ruleId) ?? ruleId;
}
