// This device's presence, kept fresh while a project is open, and the list of the others.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { presenceClear, presenceHeartbeat, presenceList } from '../../bridge/commands/sync';
import type { PresenceRecord } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import {
  arrivalMessage,
  keepLive,
  kHeartbeatIntervalMs,
  kPresenceListIntervalMs,
  namesOnImage,
  othersByImage,
  type ArrivalMemory,
} from './presence';

/** The image open in the editor; none in any other view. */
export const activeImageOf = (shell: ShellApi) => (shell.state.view === 'annotate' ? shell.state.currentImageId : null);

export function usePresence(shell: ShellApi): void {
  const { project, identity, presence } = shell.state;
  const active = activeImageOf(shell);
  const activeRef = useRef(active);
  activeRef.current = active;
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const listed = useRef<PresenceRecord[]>(presence);
  listed.current = presence;

  // The loop starts over whenever the open project is replaced; it ends with a clear.
  useEffect(() => {
    if (!project) return;
    let stopped = false;
    const beat = () => void presenceHeartbeat(activeRef.current).catch(() => {});
    const list = () =>
      void presenceList().then(
        (records) => !stopped && shellRef.current.setPresence(records),
        () => !stopped && shellRef.current.setPresence(keepLive(listed.current, Date.now())),
      );
    list();
    const heartbeats = setInterval(beat, kHeartbeatIntervalMs);
    const lists = setInterval(list, kPresenceListIntervalMs);
    return () => {
      stopped = true;
      clearInterval(heartbeats);
      clearInterval(lists);
      void presenceClear().catch(() => {});
      shellRef.current.setPresence([]);
    };
  }, [project]);

  // At once when the project opens and on every change of the active image.
  useEffect(() => {
    if (project) void presenceHeartbeat(active).catch(() => {});
  }, [project, active]);

  // The message on arriving at an image someone else is on.
  const map = useMemo(() => othersByImage(presence, identity, Date.now()), [presence, identity]);
  const memory = useRef<ArrivalMemory>({ lastAnnounced: null, lastSeen: null });
  useEffect(() => {
    const names = active ? namesOnImage(map.get(active), null, identity) : [];
    const text = arrivalMessage(memory.current, active, names);
    if (text) shellRef.current.showToast(text);
  }, [active, map, identity]);
}
