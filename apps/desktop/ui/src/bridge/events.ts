import { getTransport } from './wire';

export type Unlisten = () => void;

export interface JobEvent {
  jobId: string;
  type?: string;
}

export function isJobEvent(value: unknown): value is JobEvent {
  return typeof value === 'object' && value !== null && typeof (value as JobEvent).jobId === 'string';
}

/**
 * Subscribes to a native event (from any source) and answers, once the registration is
 * confirmed, the operation that ends it. Unlistening removes the local callback first.
 */
export async function listenEvent<P = unknown>(name: string, handler: (payload: P) => void): Promise<Unlisten> {
  const transport = getTransport();
  let active = true;
  const id = await transport.listen(name, (record) => {
    if (active) handler(record.payload as P);
  });
  return () => {
    if (!active) return;
    active = false;
    transport.unlisten(name, id);
  };
}

export const kProjectJobEvent = 'project-job';
export const kImportProgressEvent = 'import-progress';
export const kExportJobEvent = 'export-job';
export const kValidationJobEvent = 'validation-job';
export const kSegmenterJobEvent = 'segmenter-job';
export const kSyncJobEvent = 'sync-job';
export const kStorageJobEvent = 'storage-job';

export const onProjectJob = <P = unknown>(handler: (payload: P) => void) => listenEvent(kProjectJobEvent, handler);
export const onSegmenterJob = <P = unknown>(handler: (payload: P) => void) =>
  listenEvent(kSegmenterJobEvent, handler);
export const onValidationJob = <P = unknown>(handler: (payload: P) => void) =>
  listenEvent(kValidationJobEvent, handler);
export const onExportJob = <P = unknown>(handler: (payload: P) => void) => listenEvent(kExportJobEvent, handler);

/** Only the payloads of one storage job. */
export function onStorageJob<P extends JobEvent = JobEvent>(jobId: string, handler: (payload: P) => void) {
  return listenEvent<unknown>(kStorageJobEvent, (payload) => {
    if (isJobEvent(payload) && payload.jobId === jobId) handler(payload as P);
  });
}

/**
 * For a component that subscribes for its lifetime: the returned function ends the
 * subscription, also when called before the registration was confirmed.
 */
export function subscribeForLifetime(pending: Promise<Unlisten>): Unlisten {
  let gone = false;
  let unlisten: Unlisten | null = null;
  pending.then(
    (u) => {
      if (gone) u();
      else unlisten = u;
    },
    () => {},
  );
  return () => {
    gone = true;
    unlisten?.();
  };
}
