// The first view of an open project: what to do next, how far the dataset is, where the work is.
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import type { ProjectStats, ReviewSetProgress } from '../../bridge/types';
import { ProjectActionsContext } from '../../shell/mounts';
import { projectName } from '../../ui/project-name';
import { useShell, type ShellApi } from '../../shell/shell-context';
import type { Scope } from '../../state/scope';
import type { ComponentChildren } from 'preact';
import { Button, cx, Icon, IconButton, Kbd, ProgressBar, StackedProgress, toneClass } from '../../ui';
import { formatName } from '../open-flow/model';
import { timeSince } from '../recents/recents-model';
import { evenOut } from '../review-sets';
import {
  attentionNotice,
  classBarWidth,
  contributorName,
  initials,
  kClassesShown,
  kDetailsOpenKey,
  kPeopleShown,
  kSetsShown,
  kStatusRows,
  kWideLayoutPx,
  nextUp,
  ownSet,
  percentText,
  qcTagName,
  sameScope,
  setOwner,
  sortedSets,
  splitGroupPartitions,
  splitName,
  statusCount,
  isTypingTarget,
  type NextUpAction,
  type SetOwner,
} from './model';
import { ContributorsDialog } from './ContributorsDialog';
import { ExportHistoryCard } from '../export/ExportHistoryCard';
import { sendChanges } from '../sync/actions';
import { SyncStrip } from '../sync/SyncViews';
import { sendBlockReason } from '../../state/sync-display';
import { counted } from '../../ui/plural';
import './dashboard.css';

const n = (value: number) => value.toLocaleString();
const kEntered = new Set<string>();

function useWide(): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= kWideLayoutPx);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= kWideLayoutPx);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return wide;
}

function readDetailsOpen(): boolean {
  try {
    return localStorage.getItem(kDetailsOpenKey) !== '0';
  } catch {
    return true;
  }
}

export function ProjectDashboard() {
  const shell = useShell();
  shell.data.useStatsDemand();
  const { value: stats, error } = shell.data.stats;
  if (!stats) {
    return (
      <main class="kd kd-state" aria-label="Project dashboard" data-testid="dashboard">
        {error ? (
          <div class="kd-failed">
            <p role="alert">Couldn’t load this project’s overview: {error}</p>
            <Button variant="secondary" loading={shell.data.stats.loading} onClick={() => void shell.refreshProject()}>
              Try again
            </Button>
          </div>
        ) : (
          <div class="kd-skeleton" aria-busy="true">
            <span role="status" class="kd-sr">
              Loading project
            </span>
            <div class="kd-skel kd-skel-title" />
            <div class="kd-skel kd-skel-card" />
            <div class="kd-skel-row">
              <div class="kd-skel kd-skel-small" />
              <div class="kd-skel kd-skel-small" />
              <div class="kd-skel kd-skel-small" />
            </div>
          </div>
        )}
      </main>
    );
  }
  return <ReadyDashboard shell={shell} stats={stats} />;
}

function ReadyDashboard({ shell, stats }: { shell: ShellApi; stats: ProjectStats }) {
  const actions = useContext(ProjectActionsContext);
  const project = shell.project!;
  const { state, data } = shell;
  const identity = state.identity;
  const wide = useWide();
  const [entering] = useState(() => {
    const first = !kEntered.has(project.projectId);
    kEntered.add(project.projectId);
    return first;
  });
  const sets = sortedSets(data.progress.value ?? [], identity);
  const own = ownSet(sets, identity);
  const next = nextUp(stats, own);
  const parts = splitGroupPartitions(stats);
  const active = state.scope;

  const runNext = (action: NextUpAction) => {
    if (action.kind === 'import') shell.openDialog('importDataset');
    else if (action.kind === 'export') shell.openDialog('export');
    else shell.openScope(action.scope ?? {});
  };
  const nextRef = useRef(next);
  nextRef.current = next;
  const partsRef = useRef(parts);
  partsRef.current = parts;

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (isTypingTarget(event.target)) return;
      if ((event.ctrlKey || event.metaKey) && event.key === 'Enter') {
        event.preventDefault();
        runNext(nextRef.current);
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (/^[1-9]$/.test(event.key)) {
        const partition = partsRef.current[Number(event.key) - 1];
        if (!partition) return;
        event.preventDefault();
        shell.openScope({ split: partition.split });
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [shell]);

  const notice = attentionNotice({
    stats,
    committing: state.committing,
    syncMode: project.syncMode,
    unsentCount: data.unsentCount,
    canSend: true,
  });
  const sendRefused = sendBlockReason(data.syncDisplay);
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const statsError = data.stats.error;
  const lastUpdated = useLastUpdated(stats);
  const title = projectName(project);

  const details = <Details shell={shell} stats={stats} wide={wide} />;
  return (
    <main
      class={cx('kd', wide && 'kd-wide', entering && 'kd-entering')}
      aria-labelledby="kd-title"
      data-testid="dashboard"
    >
      <div class="kd-main">
        <header class="kd-head">
          <div>
            <h1 id="kd-title" title={project.datasetRoot} data-testid="dashboard-title">
              {title}
            </h1>
            <p class="kd-subtitle">
              {formatName(project.format)} · {n(stats.imageCount)} {stats.imageCount === 1 ? 'image' : 'images'} ·{' '}
              {n(stats.classCount)} {stats.classCount === 1 ? 'class' : 'classes'}
              {statsError ? (
                <span role="status" class="kd-stale">
                  {' '}
                  · Couldn’t refresh, showing the last numbers
                </span>
              ) : lastUpdated ? (
                <span> · updated {timeSince(lastUpdated)}</span>
              ) : null}
            </p>
          </div>
          <ProjectMenu shell={shell} />
        </header>
        <SyncStrip />
        {notice ? (
          <div class={cx('kd-attention', toneClass(notice.tone))} role="status" data-testid="dashboard-attention">
            <Icon name="alert" size={16} />
            <span>{notice.text}</span>
            <Button
              variant="secondary"
              size="sm"
              disabled={
                notice.kind === 'commit' ? !actions || state.committing : notice.kind === 'send' ? sendRefused !== null : false
              }
              title={notice.kind === 'send' ? (sendRefused ?? undefined) : undefined}
              onClick={() => {
                if (notice.kind === 'validation') shell.openDialog('validation');
                else if (notice.kind === 'commit') void actions?.commitFromShell();
                else void sendChanges(() => shellRef.current);
              }}
            >
              {notice.action}
            </Button>
          </div>
        ) : null}
        <section class="kd-hero">
          <div class={cx('kd-card kd-next', next.tone === 'danger' && 'kd-next-danger')} data-testid="next-up">
            <span class="kd-eyebrow">Next up</span>
            <h2>{next.title}</h2>
            <p class="kd-muted">{next.detail}</p>
            {next.kind === 'open' && next.progress && next.progress.total > 0 ? (
              <div class="kd-own-progress">
                <span>
                  Your progress in {next.progress.label}{' '}
                  <strong title="Reviewed means approved, sent back for changes, or skipped. Images still in review do not count.">
                    {percentText(next.progress.done, next.progress.total)} reviewed
                  </strong>
                </span>
                <ProgressBar
                  size="sm"
                  value={next.progress.done}
                  max={next.progress.total}
                  label={`${next.progress.label}: ${n(next.progress.done)} of ${n(next.progress.total)} reviewed`}
                />
              </div>
            ) : null}
            <div class="kd-actions">
              <Button variant="primary" data-testid="next-up-action" onClick={() => runNext(next)}>
                {next.label} <Kbd subtle>Ctrl+Enter</Kbd>
              </Button>
              {next.kind === 'open' ? (
                <Button variant="quiet" onClick={() => shell.openScope({})}>
                  Browse all images
                </Button>
              ) : null}
            </div>
          </div>
          {stats.imageCount > 0 ? <OverallProgress shell={shell} stats={stats} active={active} /> : null}
        </section>
        {stats.imageCount > 0 ? <WorkOn shell={shell} stats={stats} sets={sets} ownId={own?.id ?? null} /> : null}
        {wide ? null : <DetailsDisclosure>{details}</DetailsDisclosure>}
      </div>
      {wide ? (
        <aside class="kd-rail" aria-label="Project details">
          {details}
        </aside>
      ) : null}
    </main>
  );
}

/** The time of the last statistics read that brought new numbers. */
function useLastUpdated(stats: ProjectStats): string | null {
  const [at, setAt] = useState<string | null>(null);
  useEffect(() => setAt(new Date().toISOString()), [stats]);
  return at;
}

function ProjectMenu({ shell }: { shell: ShellApi }) {
  const actions = useContext(ProjectActionsContext);
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // The items go with the menu: focus goes back to the trigger first, so that a dialog an item
  // opens gives it back there when it closes, instead of to the page.
  const focusTrigger = () => box.current?.querySelector<HTMLButtonElement>(':scope > button')?.focus();
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      if (box.current?.contains(document.activeElement)) focusTrigger();
      setOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open]);
  const item = (label: string, run: () => void, danger = false, disabled = false) => (
    <button
      type="button"
      role="menuitem"
      class={cx('kvo-overflow-row', danger && 'kd-danger')}
      disabled={disabled}
      onClick={() => {
        focusTrigger();
        setOpen(false);
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div class="kd-menu" ref={box}>
      <IconButton icon="settings" label="Project actions" title="Project actions" onClick={() => setOpen((o) => !o)} />
      {open ? (
        <div class="kvo-overflow-panel kd-menu-sheet" role="menu">
          {item(shell.data.stats.loading ? 'Refreshing…' : 'Refresh', () => void shell.refreshProject())}
          {item(copied ? 'Path copied' : 'Copy dataset path', () => {
            navigator.clipboard?.writeText(shell.project!.datasetRoot).then(
              () => {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              },
              () => {},
            );
          })}
          {item('Import dataset…', () => shell.openDialog('importDataset'))}
          {item(shell.data.validation.running ? 'Checking data…' : 'Check data quality', () => shell.openDialog('validation'))}
          {item('Project settings', () => shell.openDialog('settings'))}
          {item('Close project', () => void actions?.closeProject(), true, !actions)}
        </div>
      ) : null}
    </div>
  );
}

function OverallProgress({ shell, stats, active }: { shell: ShellApi; stats: ProjectStats; active: Scope }) {
  const approved = statusCount(stats, 'approved');
  const legend = kStatusRows.filter((row) => statusCount(stats, row.status) > 0);
  return (
    <div class="kd-card kd-progress">
      <h2>Overall progress</h2>
      <p class="kd-big" title="Approved means signed off. The “reviewed” figure under Next up also counts images sent back for changes and skipped ones.">
        <strong>{percentText(approved, stats.imageCount)}</strong> approved
      </p>
      <StackedProgress
        label={`Review progress: ${n(approved)} of ${n(stats.imageCount)} approved`}
        total={stats.imageCount}
        segments={kStatusRows
          .filter((row) => row.status !== 'unreviewed')
          .map((row) => ({ key: row.status, label: row.label, value: statusCount(stats, row.status), tone: row.tone }))}
      />
      <ul class="kd-legend" aria-label="Open images by review status">
        {legend.map((row) => (
          <li key={row.status}>
            <button
              type="button"
              class="kd-door"
              title={row.description}
              aria-pressed={sameScope(active, { status: row.status })}
              onClick={() => shell.openScope({ status: row.status })}
            >
              <span class={cx('kd-dot', toneClass(row.tone))} />
              {row.legend} <strong>{n(statusCount(stats, row.status))}</strong>
            </button>
          </li>
        ))}
      </ul>
      <p class="kd-muted">
        {n(stats.annotatedImageCount)} of {n(stats.imageCount)} have annotations
      </p>
    </div>
  );
}

function WorkOn({ shell, stats, sets, ownId }: { shell: ShellApi; stats: ProjectStats; sets: ReviewSetProgress[]; ownId: string | null }) {
  const { data, state } = shell;
  const [expanded, setExpanded] = useState(false);
  const [search, setSearch] = useState('');
  const parts = splitGroupPartitions(stats);
  const own = sets.find((s) => s.id === ownId) ?? null;
  const setsError = data.reviewSets.error ?? data.progress.error;
  const owners = new Map(sets.map((s) => [s.id, setOwner(s, stats.contributors, state.identity, s.id === ownId)]));
  const needle = search.trim().toLowerCase();
  const listed = expanded
    ? sets.filter((s) => `${s.name} ${owners.get(s.id)?.name ?? ''}`.toLowerCase().includes(needle))
    : sets.slice(0, kSetsShown);

  return (
    <section class="kd-work" aria-labelledby="kd-work-title">
      <h2 id="kd-work-title">Work on</h2>
      {setsError ? <p role="alert">Review sets couldn’t be read: {setsError}</p> : null}
      <div class="kd-group">
        <div class="kd-group-head">
          <span class="kd-label">Review sets{sets.length > 0 ? ` ${n(sets.length)}` : ''}</span>
          <Button variant="quiet" size="sm" onClick={() => shell.openDialog('splitWork')}>
            {sets.length > 0 ? 'Adjust the split' : 'Split between reviewers'}
          </Button>
          <Button variant="quiet" size="sm" onClick={() => shell.openDialog('customSplit')}>
            New set
          </Button>
          {sets.length > 0 ? (
            <Button variant="quiet" size="sm" onClick={() => void evenOut(shell)}>
              Even out what is left
            </Button>
          ) : null}
        </div>
        {expanded && sets.length > kSetsShown ? (
          <input
            class="kvo-input"
            placeholder="Find a set or reviewer"
            aria-label="Find a review set"
            value={search}
            onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
          />
        ) : null}
        {sets.length > 0 ? (
          <ul class="kd-sets" aria-label="Review sets">
            {listed.map((set) => (
              <SetCard key={set.id} shell={shell} set={set} owner={owners.get(set.id) ?? null} mine={set.id === ownId} />
            ))}
          </ul>
        ) : null}
        {sets.length > kSetsShown ? (
          <button
            type="button"
            class="app-link-button"
            onClick={() => {
              setExpanded((e) => !e);
              setSearch('');
            }}
          >
            {expanded ? 'Show fewer' : `All ${n(sets.length)} sets`}
          </button>
        ) : null}
      </div>
      {parts.length > 0 ? (
        <div class="kd-group">
          <div class="kd-group-head">
            <span class="kd-label">Dataset split</span>
            <span class="kd-muted">
              Press <Kbd>1</Kbd>
              {parts.length > 1 ? (
                <>
                  –<Kbd>{parts.length}</Kbd>
                </>
              ) : null}{' '}
              to open
            </span>
          </div>
          <div class="kd-partitions" role="group" aria-label="Dataset partitions">
            {parts.map((part, i) => {
              const name = splitName(part.split);
              return (
                <button
                  key={part.split}
                  type="button"
                  class="kd-card kd-door kd-partition"
                  aria-keyshortcuts={String(i + 1)}
                  aria-pressed={sameScope(state.scope, { split: part.split })}
                  title={own ? `Open ${name}. Shift-click: only your set (${own.name}).` : `Open ${name}`}
                  onClick={(event) =>
                    shell.openScope(event.shiftKey && own ? { split: part.split, reviewSetId: own.id } : { split: part.split })
                  }
                >
                  <span>
                    <strong>{name}</strong> <Kbd subtle>{i + 1}</Kbd>
                  </span>
                  <span>{counted(part.total, 'image')}</span>
                  <StackedProgress
                    label={`${name}: ${n(part.approved)} approved · ${n(part.inReview)} in review · ${n(part.waiting)} to review`}
                    total={part.total}
                    segments={[
                      { key: 'approved', label: 'Approved', value: part.approved, tone: 'ok' },
                      { key: 'inReview', label: 'In review', value: part.inReview, tone: 'accent' },
                    ]}
                  />
                  <span class="kd-muted">
                    {n(part.approved)} approved · {n(part.waiting)} to review
                  </span>
                </button>
              );
            })}
          </div>
        </div>
      ) : null}
      {stats.countsByQcTag.length > 0 ? (
        <div class="kd-group">
          <div class="kd-group-head">
            <span class="kd-label">QC tags {n(stats.taggedImageCount)}</span>
            <Button variant="quiet" size="sm" onClick={() => shell.openScope({ qc: 'any' })}>
              Review all tagged
            </Button>
          </div>
          <ul class="kd-legend" aria-label="QC tags">
            {stats.countsByQcTag.map((row) => (
              <li key={row.tag}>
                <button
                  type="button"
                  class="kd-door"
                  title={`Open images tagged ${qcTagName(row.tag)}`}
                  aria-pressed={sameScope(state.scope, { qc: `tag:${row.tag}` })}
                  onClick={() => shell.openScope({ qc: `tag:${row.tag}` })}
                >
                  <span class={cx('kd-dot', toneClass('warning'))} />
                  {qcTagName(row.tag)} <strong>{n(row.imageCount)}</strong>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </section>
  );
}

function SetCard({ shell, set, owner, mine }: { shell: ShellApi; set: ReviewSetProgress; owner: SetOwner | null; mine: boolean }) {
  const scope: Partial<Scope> = set.waiting > 0 ? { reviewSetId: set.id, status: 'unreviewed' } : { reviewSetId: set.id };
  return (
    <li class={cx('kd-card kd-set', mine && 'kd-set-mine')}>
      <button
        type="button"
        class="kd-door kd-set-door"
        disabled={set.total === 0}
        title={set.total === 0 ? 'This set has no images yet' : `Open ${set.name}`}
        aria-pressed={sameScope(shell.state.scope, scope)}
        onClick={() => shell.openScope(scope)}
      >
        {owner ? (
          <span class="kd-avatar">{initials(owner.avatar)}</span>
        ) : (
          <span class="kd-avatar kd-avatar-empty">
            <Icon name="users" size={14} />
          </span>
        )}
        <span class="kd-set-body">
          <span>
            <strong title={set.name}>{set.name}</strong>
            {mine ? <span class="kvo-chip">Yours</span> : null}
          </span>
          <span class={owner ? 'kd-muted' : 'kd-muted kd-italic'} data-testid="set-owner">
            {owner?.name ?? 'Unassigned'}
          </span>
          <StackedProgress
            label={`${set.name}: ${n(set.approved)} approved · ${n(set.inReview)} in review · ${n(set.waiting)} to review`}
            total={Math.max(set.total, 1)}
            segments={[
              { key: 'approved', label: 'Approved', value: set.approved, tone: 'ok' },
              { key: 'inReview', label: 'In review', value: set.inReview, tone: 'accent' },
            ]}
          />
          {set.total === 0 ? (
            <span class="kd-muted">No images yet</span>
          ) : (
            <span class="kd-set-counts">
              <span>
                {n(set.approved)} approved{set.inReview > 0 ? ` · ${n(set.inReview)} in review` : ''}
              </span>
              <span>{n(set.waiting)} to review</span>
            </span>
          )}
        </span>
      </button>
      <IconButton icon="settings" label={`Manage ${set.name}`} class="kd-manage" onClick={() => shell.manageReviewSet(set.id)} />
    </li>
  );
}

function DetailsDisclosure({ children }: { children: ComponentChildren }) {
  const [open, setOpen] = useState(readDetailsOpen);
  return (
    <details
      class="kd-details"
      open={open}
      onToggle={(event) => {
        const now = (event.currentTarget as HTMLDetailsElement).open;
        setOpen(now);
        try {
          localStorage.setItem(kDetailsOpenKey, now ? '1' : '0');
        } catch {
          // The state just is not kept.
        }
      }}
    >
      <summary>Details</summary>
      {children}
    </details>
  );
}

function Details({ shell, stats, wide }: { shell: ShellApi; stats: ProjectStats; wide: boolean }) {
  const identity = shell.state.identity;
  const [allClasses, setAllClasses] = useState(false);
  const [allPeople, setAllPeople] = useState(false);
  const validation = stats.lastValidation;
  const classes = stats.countsByClass
    .map((row, i) => ({ row, i }))
    .sort((a, b) => b.row.annotationCount - a.row.annotationCount || a.i - b.i)
    .map(({ row }) => row);
  const largest = classes[0]?.annotationCount ?? 0;
  const shownClasses = allClasses ? classes : classes.slice(0, kClassesShown);
  const people = stats.contributors.slice(0, kPeopleShown);
  const section = (title: string, action: ComponentChildren, body: ComponentChildren) => (
    <section class="kd-detail">
      <div class="kd-group-head">
        <h3 class="kd-label">{title}</h3>
        {action}
      </div>
      {body}
    </section>
  );
  return (
    <div class="kd-details-body">
      {allPeople ? <ContributorsDialog contributors={stats.contributors} identity={identity} onClose={() => setAllPeople(false)} /> : null}
      {section(
        'Data quality',
        <Button variant="quiet" size="sm" loading={shell.data.validation.running} onClick={() => shell.openDialog('validation')}>
          {validation ? 'Open report' : 'Check now'}
        </Button>,
        !validation ? (
          <p class="kd-muted">Not checked yet.</p>
        ) : validation.errorCount === 0 && validation.warningCount === 0 ? (
          <p>
            <Icon name="check" size={14} /> No issues found <span class="kd-muted">checked {timeSince(validation.ranAt)}</span>
          </p>
        ) : (
          <p class={toneClass(validation.errorCount > 0 ? 'danger' : 'warning')}>
            <Icon name="alert" size={14} />{' '}
            {validation.errorCount > 0 ? <span class="kd-danger">{n(validation.errorCount)} blocking</span> : null}
            {validation.errorCount > 0 && validation.warningCount > 0 ? ' · ' : null}
            {validation.warningCount > 0 ? `${n(validation.warningCount)} to consider` : null}{' '}
            <span class="kd-muted">checked {timeSince(validation.ranAt)}</span>
          </p>
        ),
      )}
      {section(
        'Team',
        stats.contributors.length > kPeopleShown ? (
          <Button variant="quiet" size="sm" onClick={() => setAllPeople(true)}>
            All {n(stats.contributors.length)} people
          </Button>
        ) : null,
        people.length === 0 ? (
          <p class="kd-muted">Only you so far.</p>
        ) : (
          <ul class="kd-people">
            {people.map((person) => {
              const name = contributorName(person, identity);
              return (
                <li key={person.userId}>
                  <span class="kd-avatar kd-avatar-sm">
                    {initials(name)}
                    <span class={cx('kd-presence', person.isLive && 'is-live')} />
                  </span>
                  <span class="kd-person-name">{name}</span>
                  <span class={person.isLive ? 'kd-live' : 'kd-muted'}>
                    {person.isLive ? 'here now' : person.lastActiveAt ? timeSince(person.lastActiveAt) : ''}
                  </span>
                </li>
              );
            })}
          </ul>
        ),
      )}
      {section(
        'Classes',
        classes.length > kClassesShown ? (
          <button type="button" class="app-link-button" onClick={() => setAllClasses((a) => !a)}>
            {allClasses ? 'Show fewer' : `All ${n(classes.length)} classes`}
          </button>
        ) : null,
        classes.length === 0 ? (
          <p class="kd-muted">No classes yet. Add them in project settings.</p>
        ) : (
          <ul class="kd-classes">
            {shownClasses.map((row) => (
              <li key={row.classId}>
                <span class="kd-class-name" title={row.className}>
                  {row.className}
                </span>
                <span class="kd-class-bar">
                  <span style={{ width: classBarWidth(row.annotationCount, largest) }} />
                </span>
                <span>{n(row.annotationCount)}</span>
              </li>
            ))}
          </ul>
        ),
      )}
      {section(
        'Exports',
        <Button variant="quiet" size="sm" onClick={() => shell.openDialog('export')}>
          Export dataset…
        </Button>,
        <ExportHistoryCard projectId={shell.project!.projectId} refresh={shell.state.counters.data} preview={wide ? 2 : 3} />,
      )}
    </div>
  );
}
