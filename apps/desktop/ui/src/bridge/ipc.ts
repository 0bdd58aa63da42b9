import { getTransport } from './wire';

export const kUnknownErrorCode = 'ipc.unknown_error';
export const kUnknownCorrelationId = 'unknown';

export interface ErrorEnvelope {
  code: unknown;
  message: unknown;
  correlationId: unknown;
}

/** The error of every failed command, as screens see it. */
export class IpcError extends Error {
  readonly code: string;
  readonly correlationId: string;

  constructor(code: string, message: string, correlationId: string) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    this.correlationId = correlationId;
  }
}

/** The three keys must be present; their value types are not examined. */
export function isErrorEnvelope(value: unknown): value is ErrorEnvelope {
  return (
    typeof value === 'object' &&
    value !== null &&
    'code' in value &&
    'message' in value &&
    'correlationId' in value
  );
}

export function toIpcError(failure: unknown): IpcError {
  if (failure instanceof IpcError) return failure;
  if (isErrorEnvelope(failure)) {
    return new IpcError(String(failure.code), String(failure.message), String(failure.correlationId));
  }
  const message = failure instanceof Error ? failure.message : String(failure);
  return new IpcError(kUnknownErrorCode, message, kUnknownCorrelationId);
}

/** Drops keys whose value is undefined: absent arguments are omitted, never sent as null. */
export function argsOf(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/** The one way to call a native command. No retry, no logging. */
export async function callCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await getTransport().invoke(name, argsOf(args))) as T;
  } catch (failure) {
    throw toIpcError(failure);
  }
}

export function errorMessage(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (isErrorEnvelope(value)) return String(value.message);
  return String(value);
}

export function errorCode(value: unknown): string | null {
  if (value instanceof IpcError) return value.code;
  if (isErrorEnvelope(value)) return String(value.code);
  return null;
}
