// The current image's latest changes by anyone on any device, in the inspector's Activity tab.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { imagesGet } from '../../bridge/commands/images';
import { auditListEvents } from '../../bridge/commands/sync';
import { errorMessage } from '../../bridge/ipc';
import type { ChangeEvent, ImageRecord, PresenceRecord, UserIdentity } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { Button, Icon } from '../../ui';
import { timeSince } from '../recents/recents-model';
import { actorName, avatarLetters, changeLine, kActivityLimit, kActivityRefreshMs, kindLabel, machineLine } from './model';
import './activity.css';

export interface ImageActivityPanelProps {
  imageId: string;
  dataCounter: number;
  identity: UserIdentity | null;
  presence: readonly PresenceRecord[];
}

interface Held {
  record: ImageRecord | null;
  events: ChangeEvent[];
  error: string | null;
  loading: boolean;
}

const kFresh: Held = { record: null, events: [], error: null, loading: true };

export function ImageActivityPanel({ imageId, dataCounter, identity, presence }: ImageActivityPanelProps) {
  const [held, setHeld] = useState<Held>(kFresh);
  const current = useRef(imageId);
  current.current = imageId;
  const inFlight = useRef<{ imageId: string; done: Promise<void> } | null>(null);

  const load = useCallback((): Promise<void> => {
    const id = current.current;
    if (inFlight.current?.imageId === id) return inFlight.current.done;
    const done = Promise.all([imagesGet(id), auditListEvents(id, kActivityLimit)]).then(
      ([record, events]) => {
        if (current.current === id) setHeld({ record, events, error: null, loading: false });
      },
      (failure) => {
        if (current.current === id) setHeld((h) => ({ ...h, error: errorMessage(failure), loading: false }));
      },
    );
    const entry = { imageId: id, done };
    inFlight.current = entry;
    void done.finally(() => {
      if (inFlight.current === entry) inFlight.current = null;
    });
    return done;
  }, []);

  useEffect(() => {
    setHeld(kFresh);
    void load();
  }, [imageId, dataCounter, load]);

  // Read again every ten seconds while the page is visible; at once when it shows again.
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      clearInterval(timer);
      timer = setInterval(() => void load(), kActivityRefreshMs);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        clearInterval(timer);
        timer = undefined;
      } else {
        void load();
        start();
      }
    };
    if (document.visibilityState !== 'hidden') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [load]);

  if (held.loading && !held.record) {
    return (
      <p class="act-loading" data-testid="activity-loading">
        Loading activity…
      </p>
    );
  }
  const path = held.record?.relativePath;
  return (
    <section class="act-panel" data-testid="image-activity">
      <header class="act-head">
        <Icon name="clock" size={16} />
        <div>
          <h3>Image activity</h3>
          <p class="act-path" title={path}>
            {path ?? 'Selected image'}
          </p>
        </div>
      </header>
      {held.error ? (
        <p class="act-error" role="status">
          <span>{`Could not refresh activity: ${held.error}`}</span>
          <Button size="sm" variant="quiet" onClick={() => void load()}>
            Retry
          </Button>
        </p>
      ) : null}
      {held.events.length === 0 && !held.error ? (
        <div class="act-empty">
          <Icon name="clock" size={20} />
          <p class="act-empty-title">No recorded edits</p>
          <p>Changes to this image will appear here.</p>
        </div>
      ) : null}
      {held.events.length > 0 ? (
        <ol class="act-list" aria-label="Latest image activity">
          {held.events.map((event) => {
            const name = actorName(event, identity, presence);
            const line = changeLine(event);
            const local = new Date(event.timestamp).toLocaleString();
            return (
              <li key={event.eventId} class="act-item" data-testid="activity-item">
                <span class="act-avatar" aria-hidden="true">
                  {avatarLetters(name)}
                </span>
                <div class="act-text">
                  <p>
                    <strong>{name}</strong> <span class="act-kind">{kindLabel(event.kind)}</span>
                  </p>
                  {line ? <p class="act-change">{line}</p> : null}
                  <p class="act-meta">
                    <time dateTime={event.timestamp} title={local}>
                      {`${timeSince(event.timestamp)} · ${local}`}
                    </time>
                  </p>
                  <p class="act-meta">{machineLine(event)}</p>
                </div>
              </li>
            );
          })}
        </ol>
      ) : null}
    </section>
  );
}

/** The Activity tab's content: the panel for the shell's current image. */
export function InspectorActivity() {
  const { state } = useShell();
  if (!state.currentImageId) return null;
  return (
    <ImageActivityPanel
      imageId={state.currentImageId}
      dataCounter={state.counters.data}
      identity={state.identity}
      presence={state.presence}
    />
  );
}
