// The open flow's decision panels, and the one shown when a folder has a local copy here.
import { useEffect, useState } from 'preact/hooks';
import { syncProbeLiveness } from '../../bridge/commands/sync';
import type { MirrorLink } from '../../bridge/types';
import { reachableFromLiveness } from '../../state/sync-display';
import { Button } from '../../ui';
import { timeSince } from '../recents/recents-model';
import { folderName } from './model';

export const kUpdateNeedsShare = 'Updating first needs the shared folder to be reachable.';

type Choice = [label: string, run: () => void];

export function Choices({ primary, secondary, quiet }: { primary: Choice; secondary?: Choice; quiet: Choice }) {
  const shown: [Choice, 'primary' | 'secondary' | 'quiet'][] = [[primary, 'primary'], [quiet, 'quiet']];
  if (secondary) shown.splice(1, 0, [secondary, 'secondary']);
  return (
    <div class="open-flow-actions">
      {shown.map(([[label, run], variant]) => (
        <Button key={label} variant={variant} onClick={run}>
          {label}
        </Button>
      ))}
    </div>
  );
}

/** Whether the shared folder answers now; null until it has said. A failed check counts as no. */
function useShareReachable(root: string): boolean | null {
  const [reachable, setReachable] = useState<{ root: string; value: boolean } | null>(null);
  useEffect(() => {
    let live = true;
    syncProbeLiveness(root).then(
      (answer) => live && setReachable({ root, value: reachableFromLiveness(answer.state) }),
      () => live && setReachable({ root, value: false }),
    );
    return () => {
      live = false;
    };
  }, [root]);
  return reachable?.root === root ? reachable.value : null;
}

export function MirrorAvailableStep({
  path,
  mirror,
  heading,
  onOpenCopy,
  onUpdate,
  onCancel,
}: {
  path: string;
  mirror: MirrorLink;
  heading: { current: HTMLHeadingElement | null };
  onOpenCopy: () => void;
  onUpdate: () => void;
  onCancel: () => void;
}) {
  // The copy is offered without asking the share; only its answer says whether updating can work.
  const reachable = useShareReachable(path);
  return (
    <section class="open-flow-card" data-testid="mirror-available" data-share-reachable={reachable === null ? 'checking' : String(reachable)}>
      <h1 ref={heading} tabIndex={-1}>
        You already have a local copy of {folderName(path)}
      </h1>
      <p>
        Opening the local copy is faster and works without the shared folder. You can send your changes back whenever you are
        connected.
      </p>
      {mirror.lastPullAt ? <p class="open-flow-muted">Last updated from the shared folder {timeSince(mirror.lastPullAt)}.</p> : null}
      {reachable === false ? <p class="open-flow-muted">{kUpdateNeedsShare}</p> : null}
      <Choices
        primary={['Open the local copy', onOpenCopy]}
        secondary={['Update it from the shared folder first', onUpdate]}
        quiet={['Cancel', onCancel]}
      />
    </section>
  );
}
