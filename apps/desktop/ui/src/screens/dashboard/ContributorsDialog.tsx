// Everyone who worked on the project, from the dashboard's "All {n} people".
import { useRef, useState } from 'preact/hooks';
import type { Contributor, UserIdentity } from '../../bridge/types';
import { useModalFocus } from '../../ui/focus-trap';
import { Button, IconButton, ProgressBar } from '../../ui';
import { timeSince } from '../recents/recents-model';
import { contributorRows, type ContributorSort } from './contributors';
import { contributorName } from './model';

const kSorts: [ContributorSort, string][] = [
  ['default', 'Activity'],
  ['edits', 'Edits'],
  ['lastActive', 'Last active'],
];

export function ContributorsDialog({
  contributors,
  identity,
  onClose,
}: {
  contributors: Contributor[];
  identity: UserIdentity | null;
  onClose: () => void;
}) {
  const [sort, setSort] = useState<ContributorSort>('default');
  const card = useRef<HTMLDivElement>(null);
  // The close button takes the focus first. One object for the dialog's life: a new one each
  // render would move the focus back to it whenever the sort changes.
  const [closeButton] = useState(() => ({
    get current() {
      return card.current?.querySelector<HTMLElement>('.kd-contributors-close') ?? null;
    },
  }));
  useModalFocus(card, closeButton, onClose);
  const rows = contributorRows(contributors, sort, identity);
  return (
    <div
      class="kvo-modal-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={card} class="kvo-modal-card kd-contributors" role="dialog" aria-modal="true" aria-labelledby="kd-contributors-title" data-testid="contributors-dialog">
        <header class="kd-contributors-head">
          <h2 id="kd-contributors-title">Contributors</h2>
          <IconButton icon="close" label="Close contributors" class="kd-contributors-close" onClick={onClose} />
        </header>
        <div class="kd-contributors-sort" role="group" aria-label="Sort contributors">
          <span>Sort by</span>
          {kSorts.map(([value, label]) => (
            <Button key={value} size="sm" variant={sort === value ? 'secondary' : 'quiet'} onClick={() => setSort(value)}>
              {label}
            </Button>
          ))}
        </div>
        {rows.length === 0 ? (
          <p class="kd-muted">No contributors yet.</p>
        ) : (
          <table class="kd-contributors-table">
            <thead>
              <tr>
                <th>Contributor</th>
                <th>Status</th>
                <th>Last active</th>
                <th>Edits</th>
                <th>Share</th>
              </tr>
            </thead>
            <tbody>
              {rows.map(({ contributor: c, own, share }) => {
                const name = contributorName(c, identity);
                return (
                  <tr key={c.userId}>
                    <td>
                      {name}
                      {own ? ' (You)' : ''}
                    </td>
                    <td>{c.isLive ? 'Active now' : c.lastActiveAt ? `Active ${timeSince(c.lastActiveAt)}` : 'Offline'}</td>
                    <td>{c.lastActiveAt ? timeSince(c.lastActiveAt) : '—'}</td>
                    <td>{c.eventCount.toLocaleString()}</td>
                    <td>
                      <ProgressBar value={share} max={1} size="sm" label={`${name}'s share of all edits`} />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
