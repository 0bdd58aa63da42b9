// Tells who else is on the image on screen, over the editor canvas.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { leaseCurrentHolder } from '../../bridge/commands/sync';
import type { Lease } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { Icon } from '../../ui';
import { bannerText, namesOnImage, othersByImage } from './presence';

export function PresenceBanner() {
  const shell = useShell();
  const { presence, identity, currentImageId } = shell.state;
  const imageId = shell.state.view === 'annotate' ? currentImageId : null;
  const [holder, setHolder] = useState<{ imageId: string; lease: Lease | null } | null>(null);
  const onScreen = useRef(imageId);
  onScreen.current = imageId;
  // Asked once per image; an answer counts only while its image is still on screen.
  useEffect(() => {
    setHolder(null);
    if (!imageId) return;
    leaseCurrentHolder(imageId).then(
      (lease) => onScreen.current === imageId && setHolder({ imageId, lease }),
      () => {},
    );
  }, [imageId]);
  const map = useMemo(() => othersByImage(presence, identity, Date.now()), [presence, identity]);
  if (!imageId) return null;
  const lease = holder?.imageId === imageId ? holder.lease : null;
  const text = bannerText(namesOnImage(map.get(imageId), lease, identity));
  if (!text) return null;
  return (
    <div class="image-presence-banner" role="status" data-testid="presence-banner">
      <Icon name="alert" size={16} />
      <span>{text}</span>
    </div>
  );
}
