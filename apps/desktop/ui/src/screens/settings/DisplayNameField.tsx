// The name collaborators see, with this device's details under it.
import { useEffect, useState } from 'preact/hooks';
import type { UserIdentity } from '../../bridge/types';
import { Button, TextInput } from '../../ui';
import { Row } from './fields';
import { shortDeviceId } from './rules';

export function DisplayNameField({
  identity,
  onSave,
}: {
  identity: UserIdentity | null;
  onSave: (name: string) => Promise<void>;
}) {
  const current = identity?.displayName ?? '';
  const [text, setText] = useState(current);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (current) setText(current);
  }, [current]);

  const trimmed = text.trim();
  const unchanged = trimmed === '' || trimmed === current;
  const save = async () => {
    if (unchanged || saving) return;
    setSaving(true);
    try {
      await onSave(trimmed);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Row label="Display name" hint="Name shown to collaborators" htmlFor="settings-display-name" class="settings-identity">
      <TextInput
        id="settings-display-name"
        value={text}
        placeholder="Enter your name"
        aria-label="Display name"
        onInput={(event) => setText((event.target as HTMLInputElement).value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') void save();
        }}
      />
      <Button size="sm" variant="primary" disabled={saving || unchanged} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save name'}
      </Button>
      {identity ? (
        <p class="settings-device" data-testid="settings-device">
          <span>Device: {shortDeviceId(identity.deviceId)}</span>
          {identity.hostname ? <span>Host: {identity.hostname}</span> : null}
          {identity.os ? <span>OS: {identity.os}</span> : null}
        </p>
      ) : null}
    </Row>
  );
}
