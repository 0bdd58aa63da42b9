// The review tab's findings of the current image, from the last scan.
import { useShell } from '../../shell/shell-context';
import { Badge } from '../../ui/Badge';
import { ruleTitle } from '../../ui/rule-titles';
import { kSeverityTones } from './model';
import './validation.css';

export function ImageFindings({ imageId }: { imageId: string }) {
  const findings = useShell().data.validation.view.byImage.get(imageId);
  if (!findings || findings.length === 0) return null;
  return (
    <section class="kvd-image-findings" data-testid="image-findings">
      <h3>Findings ({findings.length.toLocaleString()})</h3>
      {findings.map((finding, i) => (
        <div key={i} class="kvd-image-finding">
          <Badge appearance="dot" tone={kSeverityTones[finding.severity]}>
            {ruleTitle(finding.ruleId)}
          </Badge>
          <p>{finding.message}</p>
        </div>
      ))}
    </section>
  );
}
