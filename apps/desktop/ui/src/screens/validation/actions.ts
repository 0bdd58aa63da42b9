// What the validation dialog asks of the shell.
import { imagesBulkUpdate } from '../../bridge/commands/images';
import type { QcTag } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { taggedText } from './model';

export interface ValidationActions {
  close: () => void;
  /** Opens the image with the finding's annotation, then its related ones, selected. */
  goToImage: (imageId: string, annotationId: string | null, relatedIds: string[]) => void;
  /** The image list shows the images with findings of this rule alone. */
  reviewRule: (ruleId: string) => void;
  /** Adds one QC tag to the images; answers the bulk bar's summary text. */
  tagImages: (imageIds: string[], tagKey: string) => Promise<string>;
}

export function validationActions(shell: ShellApi, close: () => void): ValidationActions {
  return {
    close,
    goToImage: (imageId, annotationId, relatedIds) => {
      close();
      // Related annotations are selected only after the finding's own.
      shell.openImage(imageId, annotationId, annotationId ? relatedIds : []);
    },
    reviewRule: (ruleId) => {
      close();
      shell.openScope({ findingRule: ruleId });
    },
    tagImages: async (imageIds, tagKey) => {
      const outcome = await imagesBulkUpdate({ imageIds, addTags: [{ kind: tagKey } as QcTag] });
      shell.raise('data');
      return taggedText(outcome);
    },
  };
}
