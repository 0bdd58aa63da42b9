import { useEffect, useRef } from 'preact/hooks';
import { listenEvent, subscribeForLifetime } from './events';

/** Follows a native event while the component is mounted; the newest handler gets each payload. */
export function useEvent<P = unknown>(name: string, handler: (payload: P) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeForLifetime(listenEvent<P>(name, (payload) => latest.current(payload))), [name]);
}
