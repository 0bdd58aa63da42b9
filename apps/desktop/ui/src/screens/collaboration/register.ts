// Puts the presence loop and the presence banner at the shell's mount points.
import { mounts } from '../../shell/mounts';
import { PresenceBanner } from './PresenceBanner';
import { usePresence } from './use-presence';
import './collaboration.css';

mounts.usePresence = usePresence;
mounts.editorPresenceBanner = PresenceBanner;
