// The start screen's own panels while no open flow is registered: the header with the about,
// reset and settings controls, the banner of a reset, and the recent datasets. Opening a dataset
// belongs to the open flow, so an entry opens nothing here.
import { useState } from 'preact/hooks';
import type { OpenFlowProps } from '../../shell/mounts';
import { IconButton, ProductMark } from '../../ui';
import { Banner, kResetDone, ResetControl } from '../reset/ResetControl';
import { RecentsPanel } from './RecentsPanel';

export function StartPanels({ appVersion, onReset, onOpenSettings, onOpenAbout }: OpenFlowProps) {
  const [banner, setBanner] = useState<string | null>(null);
  // A new key builds the recent-projects panel anew, so it loads again.
  const [generation, setGeneration] = useState(0);
  return (
    <div class="start-panels" data-testid="start-panels">
      <header class="start-panels-header">
        <ProductMark size={28} />
        <span class="start-panels-actions">
          <IconButton icon="info" label="About Kestrova" title="About" data-testid="about-button" onClick={onOpenAbout} />
          <ResetControl
            onResetDone={() => {
              setBanner(kResetDone);
              setGeneration((g) => g + 1);
              onReset();
            }}
            onResetFailed={setBanner}
          />
          <IconButton icon="settings" label="Settings" onClick={onOpenSettings} />
        </span>
      </header>
      {banner ? <Banner text={banner} onDismiss={() => setBanner(null)} /> : null}
      <RecentsPanel key={generation} onOpen={() => {}} />
      {appVersion ? <footer class="start-panels-footer">Kestrova v{appVersion}</footer> : null}
    </div>
  );
}
