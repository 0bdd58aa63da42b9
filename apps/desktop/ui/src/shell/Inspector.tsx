import type { ComponentType } from 'preact';
import { formatLabel } from '../bridge/formats';
import type { InspectorTab } from '../state/view-state';
import { annotationTotal } from './DatasetPanel';
import { Mount, mounts } from './mounts';
import type { ShellApi } from './shell-context';

export const kInspectorDiagnosticsShown = 20;

function ProjectTab({ shell }: { shell: ShellApi }) {
  const { project, state } = shell;
  shell.data.useStatsDemand();
  if (!project) return null;
  const rows: [string, string][] = [
    ['Format', formatLabel(project.format)],
    ['Images', project.imageCount.toLocaleString()],
    ['Annotations', annotationTotal(project, shell.data.stats.value).toLocaleString()],
    ['Classes', project.classes.length.toLocaleString()],
  ];
  return (
    <div class="app-inspector-project">
      <dl>
        {rows.map(([term, value]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
        {state.appVersion ? (
          <div>
            <dt>Kestrova</dt>
            <dd>
              v{state.appVersion}{' '}
              <button type="button" class="app-link-button" onClick={() => shell.openDialog('about')}>
                About
              </button>
            </dd>
          </div>
        ) : null}
      </dl>
      {project.diagnostics.length > 0 ? (
        <section>
          <h3>Import diagnostics</h3>
          <ul class="app-diagnostics">
            {project.diagnostics.slice(0, kInspectorDiagnosticsShown).map((d, i) => (
              <li key={i} class={d.severity === 'error' ? 'kvo-tone-danger' : 'kvo-tone-warning'}>
                <span>{d.message}</span>
                <code>{d.file}</code>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

function ActivityTab({ shell }: { shell: ShellApi }) {
  if (!shell.state.currentImageId) return <p class="app-empty-note">Select an image to view its activity.</p>;
  return <Mount component={mounts.inspectorActivity} props={{}} />;
}

const kTabs: { tab: InspectorTab; label: (shell: ShellApi) => string; body: ComponentType<{ shell: ShellApi }> }[] = [
  {
    tab: 'annotations',
    label: (shell) =>
      shell.state.currentAnnotationCount === null ? 'Annotations' : `Annotations ${shell.state.currentAnnotationCount}`,
    body: () => <Mount component={mounts.inspectorAnnotations} props={{}} />,
  },
  { tab: 'review', label: () => 'Review', body: () => <Mount component={mounts.inspectorReview} props={{}} /> },
  { tab: 'activity', label: () => 'Activity', body: ActivityTab },
  { tab: 'project', label: () => 'Project', body: ProjectTab },
];

export function Inspector({ shell }: { shell: ShellApi }) {
  const { state } = shell;
  const active = kTabs.find((t) => t.tab === state.inspectorTab) ?? kTabs[0]!;
  const Body = active.body;
  return (
    <aside class="app-inspector" aria-label="Inspector" data-testid="inspector">
      <div class="app-panel-heading">
        <div>
          <h2>Inspector</h2>
          <p>{state.annotationSelection.length > 0 ? 'Selection details' : 'Image details'}</p>
        </div>
        <button type="button" class="app-panel-close" aria-label="Close inspector" onClick={() => shell.setInspector(false)}>
          ×
        </button>
      </div>
      <div class="app-tabs" role="tablist" aria-label="Inspector tabs">
        {kTabs.map((t) => (
          <button
            key={t.tab}
            type="button"
            role="tab"
            class="app-tab"
            aria-selected={t.tab === active.tab ? 'true' : 'false'}
            data-testid={`inspector-tab-${t.tab}`}
            onClick={() => shell.setInspector(true, t.tab)}
          >
            {t.label(shell)}
          </button>
        ))}
      </div>
      <div class="app-tab-panel" role="tabpanel">
        <Body shell={shell} />
      </div>
    </aside>
  );
}
