// The image browser: the filmstrip, the inspector's review tab and the list work behind them.
import { mounts } from '../../shell/mounts';
import { useImageBrowser } from './actions';
import { Filmstrip } from './Filmstrip';
import { ReviewTab } from './ReviewTab';

mounts.filmstrip = Filmstrip;
mounts.inspectorReview = ReviewTab;
mounts.useImageBrowser = useImageBrowser;
